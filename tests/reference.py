"""Exact single-precision arithmetic for reference results in tests."""
import torch


def fmaf(a, b, c):
    """a * b + c with one float32 rounding, elementwise, for float32 inputs.

    The product of two floats is exact in float64.  The float64 sum is made
    round-to-odd (from its TwoSum error term), after which rounding to float32
    is correct: 53 bits leave more than the two spare bits that takes.
    """
    a, b, c = (torch.as_tensor(t, dtype=torch.float32).double() for t in (a, b, c))
    p = a * b
    s = p + c
    v = s - p
    err = (p - (s - v)) + (c - v)
    even = (s.view(torch.int64) & 1) == 0
    toward = torch.where(err > 0, torch.full_like(s, float("inf")), torch.full_like(s, float("-inf")))
    odd = torch.where((err != 0) & even & torch.isfinite(s), torch.nextafter(s, toward), s)
    return odd.float()
