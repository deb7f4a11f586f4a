"""Regularisers on packed samples (ray r owns samples
``ray_offsets[r] ... ray_offsets[r + 1] - 1``, in increasing depth)."""
import torch

from ._registration import check_same_device, first_derivative_only


def distortion_loss(weights, t_starts, t_ends, ray_offsets):
    """[N]: per ray, sum_i sum_j w_i w_j |m_i - m_j| + sum_i w_i^2 (t_end,i -
    t_start,i) / 3, with m_i = 0.5 * t_start,i + 0.5 * t_end,i (the double
    sum over both orders of each pair).

    ``weights`` [M] are the compositing weights of the samples (the last
    result of ``composite_packed``), ``t_starts``, ``t_ends`` [M] their
    intervals, whose midpoints must not decrease along a ray (as
    ``march_rays`` and ``visible_samples`` give them).  Small where each
    ray's weight sits in one short stretch, large where it spreads along the
    ray (floaters, haze).  Computed per ray in one pass with running sums;
    the same bits at any thread count.  A ray without samples gets 0.
    Differentiable in ``weights``.
    """
    return torch.ops.lumivox.distortion_loss(weights, t_starts, t_ends, ray_offsets)


def _check(fn, weights, t_starts, t_ends, ray_offsets, **grads):
    check_same_device(fn, weights=weights, t_starts=t_starts, t_ends=t_ends,
                      ray_offsets=ray_offsets, **grads)
    torch._check(weights.dim() == 1, lambda: f"{fn}: weights must be 1-D [M], got shape "
                                             f"{list(weights.shape)}")
    m = weights.shape[0]
    for name, t in (("t_starts", t_starts), ("t_ends", t_ends)):
        torch._check(t.shape == (m,), lambda: f"{fn}: {name} must have shape [{m}], "
                                              f"got {list(t.shape)}")
    torch._check(ray_offsets.dim() == 1 and ray_offsets.shape[0] >= 1
                 and ray_offsets.dtype == torch.int64,
                 lambda: f"{fn}: ray_offsets must be an int64 tensor [N + 1]")
    return ray_offsets.shape[0] - 1


@torch.library.register_fake("lumivox::distortion_loss")
def _(weights, t_starts, t_ends, ray_offsets):
    n = _check("distortion_loss", weights, t_starts, t_ends, ray_offsets)
    return weights.new_empty((n,), dtype=torch.float32)


@torch.library.register_fake("lumivox::distortion_loss_backward")
def _(grad, weights, t_starts, t_ends, ray_offsets):
    fn = "distortion_loss_backward"
    n = _check(fn, weights, t_starts, t_ends, ray_offsets, grad=grad)
    torch._check(grad.shape == (n,), lambda: f"{fn}: grad must have shape [{n}], "
                                             f"got {list(grad.shape)}")
    return weights.new_empty(weights.shape, dtype=torch.float32)


def _setup_context(ctx, inputs, output):
    ctx.save_for_backward(*inputs)


def _backward(ctx, grad):
    weights, t_starts, t_ends, ray_offsets = ctx.saved_tensors
    grad_weights = torch.ops.lumivox.distortion_loss_backward(grad, weights, t_starts, t_ends,
                                                              ray_offsets)
    return grad_weights if ctx.needs_input_grad[0] else None, None, None, None


torch.library.register_autograd("lumivox::distortion_loss", _backward,
                                setup_context=_setup_context)
first_derivative_only("distortion_loss_backward")
