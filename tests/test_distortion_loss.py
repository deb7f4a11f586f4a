"""distortion_loss on packed samples: against the pairwise sum in float64,
its gradient, thread-count independence, refusals and operator
conventions."""
import pytest
import torch

import lumivox_autograd as la
from backend import ON_CPU


def sorted_samples(counts, seed, device, depth=2.0):
    """Packed samples with increasing intervals along each ray, starting
    near `depth`, and weights in [0, 1) with some zeros."""
    g = torch.Generator(device=device).manual_seed(seed)
    rand = lambda *shape: torch.rand(shape, generator=g, device=device)  # noqa: E731
    m = sum(counts)
    offsets = torch.tensor([0] + counts, device=device).cumsum(0)
    lengths = rand(m) * 0.05
    gaps = rand(m) * 0.05
    t_starts = torch.empty(m, device=device)
    for a, b in zip(offsets[:-1].tolist(), offsets[1:].tolist()):
        t_starts[a:b] = depth + (lengths[a:b] + gaps[a:b]).cumsum(0) - lengths[a:b]
    t_ends = t_starts + lengths
    weights = rand(m) * (rand(m) > 0.2)
    return weights, t_starts, t_ends, offsets


def distortion_float64(weights, t_starts, t_ends, offsets):
    """The pairwise definition, O(S^2) per ray, in float64."""
    out = []
    for a, b in zip(offsets[:-1].tolist(), offsets[1:].tolist()):
        w = weights[a:b].double()
        m = (0.5 * t_starts[a:b] + 0.5 * t_ends[a:b]).double()
        delta = (t_ends[a:b] - t_starts[a:b]).double()
        pairs = (w[:, None] * w[None, :] * (m[:, None] - m[None, :]).abs()).sum()
        out.append(pairs + (w * w * delta).sum() / 3)
    return torch.stack(out) if out else weights.new_zeros(0, dtype=torch.float64)


# Rays of 0, 1 and many samples; a long ray far from the origin, where
# absolute depths would cancel most digits of the running products.
@pytest.mark.parametrize("counts, depth", [([3, 0, 7, 1, 12], 2.0), ([0, 0], 2.0),
                                           ([200, 1, 0, 64], 2.0), ([150, 30], 1000.0)])
def test_distortion_loss_matches_float64_pairwise_sum(counts, depth, device):
    weights, t_starts, t_ends, offsets = sorted_samples(counts, len(counts), device, depth)
    leaf = weights.clone().requires_grad_()
    ref_leaf = weights.double().requires_grad_()
    loss = la.distortion_loss(leaf, t_starts, t_ends, offsets)
    ref = distortion_float64(ref_leaf, t_starts, t_ends, offsets)
    # Float32 running sums over up to 200 samples: the worst relative error
    # seen was 2.4e-7 for the loss and 4e-7 for the gradient.  Absolute
    # midpoints would put the far ray's loss off by 3e-5.
    torch.testing.assert_close(loss.double(), ref.detach(), rtol=2e-6, atol=1e-7)
    assert (loss[offsets.diff() == 0] == 0).all()
    upstream = torch.randn(len(counts), generator=torch.Generator(device=device).manual_seed(5),
                           dtype=torch.float64, device=device)
    if ref.requires_grad:
        (grad,) = torch.autograd.grad(loss, leaf, upstream.float())
        (ref_grad,) = torch.autograd.grad(ref, ref_leaf, upstream)
        torch.testing.assert_close(grad.double(), ref_grad, rtol=2e-6, atol=1e-6)


def test_distortion_loss_prefers_weight_in_one_place(device):
    # The same total weight on one ray: gathered in one short interval the
    # loss is smallest; split between two distant intervals it is largest.
    t_starts = torch.tensor([0.0, 1.0, 2.0, 3.0], device=device)
    t_ends = t_starts + 0.1
    offsets = torch.tensor([0, 4, 8, 12], device=device)
    weights = torch.tensor([0.0, 0.9, 0.0, 0.0,
                            0.3, 0.3, 0.3, 0.0,
                            0.45, 0.0, 0.0, 0.45], device=device)
    loss = la.distortion_loss(weights, t_starts.repeat(3), t_ends.repeat(3), offsets)
    assert loss[0] < loss[1] < loss[2]
    torch.testing.assert_close(loss[0], torch.tensor(0.81 * 0.1 / 3, device=device))


@pytest.mark.skipif(not ON_CPU, reason="the host backend's thread pool")
def test_same_bits_at_one_and_two_threads(device):
    weights, t_starts, t_ends, offsets = sorted_samples([37] * 3000 + [0, 5], 9, device)
    upstream = torch.rand(offsets.numel() - 1, device=device)
    threads = torch.get_num_threads()
    results = []
    try:
        for n in (1, 2):
            torch.set_num_threads(n)
            leaf = weights.clone().requires_grad_()
            loss = la.distortion_loss(leaf, t_starts, t_ends, offsets)
            (grad,) = torch.autograd.grad(loss, leaf, upstream)
            results.append((loss, grad))
    finally:
        torch.set_num_threads(threads)
    assert torch.equal(results[0][0], results[1][0]) and torch.equal(results[0][1], results[1][1])


def test_distortion_loss_refuses_bad_input(device):
    inputs = list(sorted_samples([2, 3], 0, device))
    backwards = torch.tensor([1.0, 0.5, 1.0, 2.0, 3.0], device=device)  # ray 0 runs backwards
    cases = [({0: inputs[0][:, None]}, ValueError, "weights must be 1-D"),
             ({0: inputs[0].double()}, TypeError, "weights must be a float32"),
             ({1: inputs[1][:4]}, ValueError, "t_starts must have shape"),
             ({2: inputs[2][:4]}, ValueError, "t_ends must have shape"),
             ({3: inputs[3].int()}, TypeError, "ray_offsets must be an int64"),
             ({3: torch.tensor([0, 3, 2], device=device)}, ValueError, "ray_offsets must start at 0"),
             ({3: torch.tensor([0, 2, 6], device=device)}, ValueError, "ray_offsets must start at 0"),
             ({3: torch.tensor([1, 2, 5], device=device)}, ValueError, "ray_offsets must start at 0"),
             ({1: backwards, 2: backwards + 0.1}, ValueError,
              "each ray's samples must be in increasing depth")]
    for replace, error, message in cases:
        args = [replace.get(i, t) for i, t in enumerate(inputs)]
        with pytest.raises(error, match="distortion_loss: " + message):
            la.distortion_loss(*args)
    # Midpoints equal across the boundary between two rays are fine, and so
    # is a later ray starting in front of an earlier one.
    t = torch.tensor([1.0, 2.0, 0.5, 0.5, 0.7], device=device)
    la.distortion_loss(inputs[0], t, t + 0.1, inputs[3])
    with pytest.raises(ValueError, match="distortion_loss_backward: grad must have shape"):
        torch.ops.lumivox.distortion_loss_backward(inputs[0][:1], *inputs)


@pytest.mark.parametrize("counts", [[3, 0, 5], [0]])
def test_opcheck(counts, device):
    weights, t_starts, t_ends, offsets = sorted_samples(counts, 0, device)
    torch.library.opcheck(torch.ops.lumivox.distortion_loss.default,
                          (weights.clone().requires_grad_(), t_starts, t_ends, offsets))
    grad = torch.rand(len(counts), device=device)
    torch.library.opcheck(torch.ops.lumivox.distortion_loss_backward.default,
                          (grad, weights, t_starts, t_ends, offsets))
