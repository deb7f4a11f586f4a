"""Float64 PyTorch versions of the differentiable functions' mathematics, for
gradient agreement tests, written from the README's formulas (not from the
kernels), and a bitwise comparison."""
import torch


def same_bits(x, y):
    """Equal shapes, dtypes and bit patterns (NaN equals NaN, -0 differs from +0)."""
    if x.shape != y.shape or x.dtype != y.dtype:
        return False
    if x.dtype == torch.float32:
        return torch.equal(x.contiguous().view(torch.int32), y.contiguous().view(torch.int32))
    return torch.equal(x, y)
