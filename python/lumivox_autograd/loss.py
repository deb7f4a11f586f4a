"""Mean squared error between a rendered and a reference image."""
import torch

from ._registration import MAX_WORK_ITEMS, check_count, check_same_device, first_derivative_only


def rendering_loss(rendered_image, ground_truth_image, /):
    """[1]: the mean of squared differences; differentiable in both images."""
    return torch.ops.lumivox.rendering_loss(rendered_image, ground_truth_image)


@torch.library.register_fake("lumivox::rendering_loss")
def _(rendered_image, ground_truth_image):
    check_same_device("rendering_loss_cuda", rendered_image=rendered_image,
                      ground_truth_image=ground_truth_image)
    torch._check(rendered_image.shape == ground_truth_image.shape,
                 lambda: "Images must have the same dimensions")
    check_count("rendering_loss_cuda", "the element count of rendered_image",
                rendered_image.numel(), MAX_WORK_ITEMS)
    return rendered_image.new_empty((1,), dtype=torch.float32)


@torch.library.register_fake("lumivox::rendering_loss_backward")
def _(grad, rendered_image, ground_truth_image):
    check_same_device("rendering_loss_backward", rendered_image=rendered_image,
                      ground_truth_image=ground_truth_image, grad=grad)
    torch._check(rendered_image.shape == ground_truth_image.shape,
                 lambda: "Images must have the same dimensions")
    return (rendered_image.new_empty(rendered_image.shape, dtype=torch.float32),
            ground_truth_image.new_empty(ground_truth_image.shape, dtype=torch.float32))


def _setup_context(ctx, inputs, output):
    ctx.save_for_backward(*inputs)


def _backward(ctx, grad):
    rendered_image, ground_truth_image = ctx.saved_tensors
    grad_rendered, grad_truth = torch.ops.lumivox.rendering_loss_backward(
        grad, rendered_image, ground_truth_image)
    return (grad_rendered if ctx.needs_input_grad[0] else None,
            grad_truth if ctx.needs_input_grad[1] else None)


torch.library.register_autograd("lumivox::rendering_loss", _backward,
                                setup_context=_setup_context)
first_derivative_only("rendering_loss_backward")
