"""lumivox_autograd.rendering_loss: forward as lumivox's, gradients of the mean squared error."""
import pytest
import torch

import lumivox
import lumivox_autograd as la
from autograd_reference import same_bits
from backend import generator


def image_pair(shape, seed, requires_grad=True):
    g = generator(seed)
    a = torch.rand(shape, generator=g) * 4 - 2
    b = torch.rand(shape, generator=g) * 4 - 2
    return a.requires_grad_(requires_grad), b.requires_grad_(requires_grad)


SHAPES = [(), (1,), (0,), (7, 3), (3, 5, 2, 3), (1000,)]


@pytest.mark.parametrize("shape", SHAPES)
def test_forward_and_gradients(shape):
    a, b = image_pair(shape, seed=len(shape))
    out = la.rendering_loss(a, b)
    assert same_bits(out.detach(), lumivox.rendering_loss_cuda(a.detach(), b.detach()))
    if a.numel() == 0:
        return
    grad = torch.tensor([1.7])
    out.backward(grad)
    # Float64 reference of the mathematics: 2 (a - b) / n times the incoming gradient.
    a64, b64 = a.detach().double().requires_grad_(), b.detach().double().requires_grad_()
    ((a64 - b64) ** 2).mean().mul(grad.double()).backward()
    # Three roundings (difference, division, product) of the float32 terms:
    # within a few float32 ulps of the float64 values.
    torch.testing.assert_close(a.grad, a64.grad.float(), rtol=4e-7, atol=1e-30)
    torch.testing.assert_close(b.grad, b64.grad.float(), rtol=4e-7, atol=1e-30)
    # The reference image's gradient is the exact negative.
    assert torch.equal(b.grad, -a.grad)


def test_strided_images_and_one_gradient_only():
    a = torch.rand(6, 4).t().requires_grad_()
    b = torch.rand(4, 6)
    la.rendering_loss(a, b).backward()
    assert a.grad.shape == (4, 6) and b.grad is None
    torch.testing.assert_close(a.grad, 2 * (a.detach() - b) / 24, rtol=4e-7, atol=0)


@pytest.mark.parametrize("shape", [(5, 3), (0,), ()])
def test_opcheck(shape):
    a, b = image_pair(shape, seed=3)
    # Two empty images give a NaN loss, which opcheck's comparison of eager
    # and traced results counts as a difference.
    if a.numel():
        torch.library.opcheck(torch.ops.lumivox.rendering_loss.default, (a, b))
    a, b = image_pair(shape, seed=4, requires_grad=False)
    torch.library.opcheck(torch.ops.lumivox.rendering_loss_backward.default,
                          (torch.tensor([0.5]), a, b))


@pytest.mark.parametrize("grad, error, match", [
    (torch.ones(2), ValueError, r"rendering_loss_backward: grad must have the loss's shape \[1\]"),
    (torch.ones(()), ValueError, r"grad must have the loss's shape"),
    (torch.ones(1, dtype=torch.float64), TypeError, "grad must be a float32 tensor, got Double"),
    (torch.ones(1, device="meta"), RuntimeError, "grad must be on cpu, where rendered_image is"),
])
def test_backward_refuses_bad_gradients(grad, error, match):
    a, b = image_pair((3, 3), seed=5, requires_grad=False)
    with pytest.raises(error, match=match):
        torch.ops.lumivox.rendering_loss_backward(grad, a, b)


def test_refusals_match_lumivox():
    for a, b in [(torch.rand(2, 3), torch.rand(3, 2)),
                 (torch.rand(2, 3, dtype=torch.float64), torch.rand(2, 3, dtype=torch.float64))]:
        with pytest.raises(Exception) as ours:
            la.rendering_loss(a, b)
        with pytest.raises(Exception) as theirs:
            lumivox.rendering_loss_cuda(a, b)
        assert type(ours.value) is type(theirs.value)
        assert str(ours.value).splitlines()[0] == str(theirs.value).splitlines()[0]
