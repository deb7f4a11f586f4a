"""Front-to-back alpha compositing of the samples along each ray."""
import torch

from ._registration import MAX_COUNT, check_same_device, first_derivative_only


def volume_rendering(densities, colors, deltas, /):
    """[N, 3]: Σ T·α·c along each ray, as lumivox's volume_rendering_cuda.

    Differentiable in densities, colors and deltas.
    """
    return torch.ops.lumivox.volume_rendering(densities, colors, deltas)


def _check_inputs(fn, densities, colors, deltas):
    torch._check(densities.dim() == 2, lambda: f"{fn}: densities must be 2-D [N, S], got shape "
                                               f"{list(densities.shape)}")
    n, s = densities.shape
    message = (lambda: f"{fn}: densities of shape {list(densities.shape)} needs N * S * 3 "
                       "colour elements and N * 3 result elements, above lumivox's limit of "
                       "2^31 - 1")
    # Separate checks, so that sizes known only at run time stay symbolic.
    torch._check_value(n * s <= MAX_COUNT // 3, message)
    torch._check_value(n <= MAX_COUNT // 3, message)
    torch._check(tuple(colors.shape) in ((n, s, 3), (n * s, 3), (n * s * 3,)),
                 lambda: f"{fn}: colors must be [N, S, 3] = [{n}, {s}, 3], [N * S, 3] or flat "
                         f"with N * S * 3 = {n * s * 3} elements, got shape {list(colors.shape)}")
    torch._check(deltas.numel() == n * s,
                 lambda: f"{fn}: deltas must hold N * S = {n * s} elements")
    return n


@torch.library.register_fake("lumivox::volume_rendering")
def _(densities, colors, deltas):
    check_same_device("volume_rendering_cuda", densities=densities, colors=colors, deltas=deltas)
    n = _check_inputs("volume_rendering_cuda", densities, colors, deltas)
    return densities.new_empty((n, 3), dtype=torch.float32)


@torch.library.register_fake("lumivox::volume_rendering_backward")
def _(grad, densities, colors, deltas):
    check_same_device("volume_rendering_backward", densities=densities, colors=colors,
                      deltas=deltas, grad=grad)
    n = _check_inputs("volume_rendering_backward", densities, colors, deltas)
    torch._check(grad.shape == (n, 3), lambda: "volume_rendering_backward: grad must have the "
                                               f"result's shape [{n}, 3], got {list(grad.shape)}")
    return (densities.new_empty(densities.shape, dtype=torch.float32),
            colors.new_empty(colors.shape, dtype=torch.float32),
            deltas.new_empty(deltas.shape, dtype=torch.float32))


def _setup_context(ctx, inputs, output):
    ctx.save_for_backward(*inputs)


def _backward(ctx, grad):
    grads = torch.ops.lumivox.volume_rendering_backward(grad, *ctx.saved_tensors)
    return tuple(g if needed else None for g, needed in zip(grads, ctx.needs_input_grad))


torch.library.register_autograd("lumivox::volume_rendering", _backward,
                                setup_context=_setup_context)
first_derivative_only("volume_rendering_backward")
