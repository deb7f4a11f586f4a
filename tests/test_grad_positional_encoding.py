"""lumivox_autograd.positional_encoding: forward as lumivox's, gradient for the input."""
import pytest
import torch

import autograd_reference as ref
import lumivox
import lumivox_autograd as la
from backend import generator


# (N, D, L, scale of x): block remainders, D = 1 and 3, L = 0 and 1, and
# arguments 2^i x up to about 10^5 radians.
CASES = [(1, 1, 1, 1.0), (257, 3, 4, 2.0), (100, 3, 10, 100.0), (31, 5, 0, 1.0), (64, 2, 16, 1.0)]


@pytest.mark.parametrize("n, d, num_frequencies, scale", CASES)
def test_forward_and_gradient(n, d, num_frequencies, scale):
    g = generator(n + d)
    x = (torch.rand(n, d, generator=g) * 2 - 1) * scale
    leaf = x.clone().requires_grad_()
    out = la.positional_encoding(leaf, num_frequencies)
    assert ref.same_bits(out.detach(), lumivox.positional_encoding_cuda(x, num_frequencies))
    grad = torch.randn(out.shape, generator=g)
    (ours,) = torch.autograd.grad(out, leaf, grad)
    if num_frequencies == 0:
        assert torch.equal(ours, torch.zeros(n, d))
        return
    (expected,) = ref.float64_gradients(ref.encoding, (x,), grad, num_frequencies)
    # Each term is 2^i times a product of values within an ulp or two of the
    # exact sine and cosine: its error is about 2^-23 of the largest term.
    ref.assert_float32_accurate(ours, expected)


@pytest.mark.parametrize("grad, output, error, match", [
    (torch.ones(4, 11), torch.ones(4, 12), ValueError,
     r"positional_encoding_backward: grad must have the encoding's shape \[4, 12\]"),
    (torch.ones(4, 12), torch.ones(12, 4), ValueError, "output must have the encoding's shape"),
    (torch.ones(4, 12, dtype=torch.float64), torch.ones(4, 12), TypeError,
     "grad must be a float32 tensor"),
    (torch.ones(4, 12, device="meta"), torch.ones(4, 12), RuntimeError,
     "grad must be on cpu, where input is"),
])
def test_backward_refuses_bad_gradients(grad, output, error, match):
    with pytest.raises(error, match=match):
        torch.ops.lumivox.positional_encoding_backward(grad, torch.rand(4, 3), output, 2)


@pytest.mark.parametrize("args", [
    (torch.rand(5), 2), (torch.rand(4, 3, 2), 2), (torch.rand(5, 3), -1),
    (torch.rand(5, 3, dtype=torch.float64), 2),
])
def test_refusals_match_lumivox(args):
    with pytest.raises(Exception) as ours:
        la.positional_encoding(*args)
    with pytest.raises(Exception) as theirs:
        lumivox.positional_encoding_cuda(*args)
    assert type(ours.value) is type(theirs.value)
    assert str(ours.value).splitlines()[0] == str(theirs.value).splitlines()[0]


def test_a_float_count_is_refused():
    with pytest.raises(TypeError, match="positional_encoding_cuda: num_frequencies must be an int"):
        la.positional_encoding(torch.rand(2, 3), 2.0)
