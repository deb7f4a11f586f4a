"""lumivox_autograd.volume_rendering: forward as lumivox's, gradients of compositing."""
import pytest
import torch

import autograd_reference as ref
import lumivox
import lumivox_autograd as la
from backend import generator


def ray_samples(n, s, seed, density_scale=3.0, color_scale=1.0):
    g = generator(seed)
    densities = torch.rand(n, s, generator=g) * density_scale
    colors = torch.rand(n, s, 3, generator=g) * color_scale
    deltas = torch.rand(n, s, generator=g) * 0.5
    return densities, colors, deltas


# (rays, samples, density scale, colour scale): remainders of the 256-ray
# block; σδ up to 5,000 (alpha exactly 1, transmittance underflowing to 0
# behind it); colours above 1.
CASES = [(1, 1, 3.0, 1.0), (257, 17, 3.0, 1.0), (40, 64, 1e4, 1.0), (33, 96, 30.0, 4.0),
         (5, 192, 0.5, 1.0)]


@pytest.mark.parametrize("n, s, density_scale, color_scale", CASES)
def test_forward_and_gradients(n, s, density_scale, color_scale):
    inputs = ray_samples(n, s, seed=n + s, density_scale=density_scale, color_scale=color_scale)
    leaves = [t.clone().requires_grad_() for t in inputs]
    out = la.volume_rendering(*leaves)
    assert ref.same_bits(out.detach(), lumivox.volume_rendering_cuda(*inputs))
    grad = torch.randn(n, 3, generator=generator(1))
    ours = torch.autograd.grad(out, leaves, grad)
    expected = ref.float64_gradients(ref.compositing, inputs, grad)
    for g, e in zip(ours, expected):
        assert torch.isfinite(g).all()
        ref.assert_float32_accurate(g, e)


def test_flat_colour_and_delta_layouts():
    # Colours as [N·S, 3] or flat, deltas as a flat vector: gradients have
    # the inputs' shapes.
    densities, colors, deltas = ray_samples(6, 5, seed=2)
    grad = torch.ones(6, 3)
    expected = ref.float64_gradients(ref.compositing, (densities, colors, deltas), grad)
    for shape in [(30, 3), (90,)]:
        flat_colors = colors.reshape(shape).clone().requires_grad_()
        flat_deltas = deltas.reshape(30).clone().requires_grad_()
        out = la.volume_rendering(densities, flat_colors, flat_deltas)
        out.backward(grad)
        assert flat_colors.grad.shape == shape and flat_deltas.grad.shape == (30,)
        ref.assert_float32_accurate(flat_colors.grad.reshape(6, 5, 3), expected[1])
        ref.assert_float32_accurate(flat_deltas.grad.reshape(6, 5), expected[2])


@pytest.mark.parametrize("n, s", [(0, 4), (3, 0), (0, 0)])
def test_no_rays_or_no_samples(n, s):
    leaves = [t.requires_grad_() for t in ray_samples(n, s, seed=0)]
    out = la.volume_rendering(*leaves)
    assert torch.equal(out, torch.zeros(n, 3))
    grads = torch.autograd.grad(out, leaves, torch.ones(n, 3))
    assert [g.shape for g in grads] == [(n, s), (n, s, 3), (n, s)]


def backward_args(n=4, s=3):
    return (torch.ones(n, 3), *ray_samples(n, s, seed=9))


@pytest.mark.parametrize("grad, error, match", [
    (torch.ones(4, 2), ValueError, r"volume_rendering_backward: grad must have the result's shape \[4, 3\]"),
    (torch.ones(12), ValueError, r"grad must have the result's shape"),
    (torch.ones(4, 3, dtype=torch.float16), TypeError, "grad must be a float32 tensor, got Half"),
    (torch.ones(4, 3, device="meta"), RuntimeError, "grad must be on cpu, where densities is"),
])
def test_backward_refuses_bad_gradients(grad, error, match):
    with pytest.raises(error, match=match):
        torch.ops.lumivox.volume_rendering_backward(grad, *backward_args()[1:])


@pytest.mark.parametrize("args", [
    (torch.rand(4), torch.rand(4, 3), torch.rand(4)),
    (torch.rand(2, 3), torch.rand(17), torch.rand(6)),
    (torch.rand(2, 3), torch.rand(2, 3, 4), torch.rand(6)),
    (torch.rand(2, 3), torch.rand(2, 3, 3), torch.rand(5)),
    (torch.rand(2, 3), torch.rand(2, 3, 3), torch.rand(7)),
    (torch.rand(2, 3, dtype=torch.float64), torch.rand(2, 3, 3), torch.rand(6)),
])
def test_refusals_match_lumivox(args):
    with pytest.raises(Exception) as ours:
        la.volume_rendering(*args)
    with pytest.raises(Exception) as theirs:
        lumivox.volume_rendering_cuda(*args)
    assert type(ours.value) is type(theirs.value)
    assert str(ours.value).splitlines()[0] == str(theirs.value).splitlines()[0]
