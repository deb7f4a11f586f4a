"""Float64 PyTorch versions of the differentiable functions' mathematics, for
gradient agreement tests, written from the documented formulas (docs/) (not from the
kernels), and a bitwise comparison."""
import torch


def same_bits(x, y):
    """Equal shapes, dtypes and bit patterns (NaN equals NaN, -0 differs from +0)."""
    if x.shape != y.shape or x.dtype != y.dtype:
        return False
    if x.dtype == torch.float32:
        return torch.equal(x.contiguous().view(torch.int32), y.contiguous().view(torch.int32))
    return torch.equal(x, y)


def encoding(x, num_frequencies):
    """[N, 2·L·D]: for i = 0 … L−1, D columns sin(2^i x) then D columns cos(2^i x)."""
    cols = []
    for i in range(num_frequencies):
        cols += [torch.sin(x * 2.0 ** i), torch.cos(x * 2.0 ** i)]
    return torch.cat(cols, 1) if cols else x.new_zeros(x.shape[0], 0)


def network(a, b, weights, last_relu=True):
    """x = cat(a, b), then x = relu(x @ W_j) per layer (the last without relu if asked)."""
    x = torch.cat([a, b], 1)
    for j, w in enumerate(weights):
        x = x @ w
        if j + 1 < len(weights) or last_relu:
            x = torch.relu(x)
    return x


def compositing(densities, colors, deltas):
    """[N, 3]: Σ T·α·c front to back, α = 1 − exp(−σδ), T ← T·(1 − α + 1e-10)."""
    n, s = densities.shape
    alpha = 1 - torch.exp(-densities * deltas.reshape(n, s))
    factors = torch.cat([alpha.new_ones(n, 1), (1 - alpha + 1e-10)[:, :-1]], 1)
    transmittance = torch.cumprod(factors, 1)
    return ((transmittance * alpha)[..., None] * colors.reshape(n, s, 3)).sum(1)


def loss(rendered, truth):
    return ((rendered - truth) ** 2).mean().reshape(1)


def float64_gradients(fn, inputs, grad, *args, **kwargs):
    """Gradients of fn(*inputs, *args) in float64 for the incoming gradient grad."""
    leaves = [t.detach().double().requires_grad_() for t in inputs]
    out = fn(*leaves, *args, **kwargs)
    return torch.autograd.grad(out, leaves, grad.double(), allow_unused=True)


def assert_float32_accurate(ours, ref, rtol=1e-5):
    """ours within rtol of the float64 gradient's largest magnitude, element by element.

    The default, 1e-5 (about 170 float32 ulps of the largest element), leaves
    room for sums of a few hundred float32 roundings, as a matrix product or a
    ray's compositing makes, without letting a wrong term through.
    """
    assert ours.shape == ref.shape and ours.dtype == torch.float32
    scale = ref.abs().max().item() if ref.numel() else 0.0
    torch.testing.assert_close(ours.double(), ref, rtol=0, atol=rtol * scale + 1e-30)
