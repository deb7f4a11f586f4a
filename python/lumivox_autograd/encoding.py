"""Sinusoidal positional encoding at the octave frequencies 1, 2, ..., 2^(L-1)."""
import torch

from ._registration import (MAX_COUNT, MAX_WORK_ITEMS, check_count, check_int, check_same_device,
                            first_derivative_only)


def positional_encoding(input, num_frequencies, /):
    """[N, 2·L·D]: per frequency, D sines then D cosines, as lumivox's positional_encoding_cuda.

    Differentiable in input.  The frequency 2^i is a float32, +inf from i = 128
    on, so with L >= 129 the columns of those frequencies are NaN for every x
    (0 included), as lumivox's are, and so are the input's gradients; L <= 128
    keeps every column of a finite x finite.
    """
    check_int(num_frequencies, "positional_encoding_cuda", "num_frequencies")
    return torch.ops.lumivox.positional_encoding(input, num_frequencies)


def _encoding_shape(fn, input, num_frequencies):
    torch._check(input.dim() == 2, lambda: f"{fn}: input must be 2-D [N, D], got shape "
                                           f"{list(input.shape)}")
    torch._check_value(num_frequencies >= 0, lambda: f"{fn}: num_frequencies must not be "
                                                     f"negative, got {num_frequencies}")
    torch._check_value(num_frequencies <= MAX_COUNT,
                       lambda: f"{fn}: num_frequencies is {num_frequencies}, outside the 32-bit "
                               "int range")
    rows = check_count(fn, "N = size 0 of input", input.shape[0])
    cols = check_count(fn, "D = size 1 of input", input.shape[1])
    check_count(fn, "N * D of input", rows * cols, MAX_WORK_ITEMS)
    width = check_count(fn, "the output width 2 * num_frequencies * D", 2 * num_frequencies * cols)
    check_count(fn, "the output size N * 2 * num_frequencies * D", rows * width)
    return (rows, width)


@torch.library.register_fake("lumivox::positional_encoding")
def _(input, num_frequencies):
    shape = _encoding_shape("positional_encoding_cuda", input, num_frequencies)
    return input.new_empty(shape, dtype=torch.float32)


@torch.library.register_fake("lumivox::positional_encoding_backward")
def _(grad, input, output, num_frequencies):
    fn = "positional_encoding_backward"
    check_same_device(fn, input=input, grad=grad, output=output)
    shape = _encoding_shape(fn, input, num_frequencies)
    for name, t in (("grad", grad), ("output", output)):
        torch._check(tuple(t.shape) == shape, lambda: f"{fn}: {name} must have the encoding's "
                                                      f"shape {list(shape)}, got {list(t.shape)}")
    return input.new_empty(input.shape, dtype=torch.float32)


def _setup_context(ctx, inputs, output):
    input, num_frequencies = inputs
    ctx.num_frequencies = num_frequencies
    ctx.save_for_backward(input, output)


def _backward(ctx, grad):
    input, output = ctx.saved_tensors
    grad_input = torch.ops.lumivox.positional_encoding_backward(grad, input, output,
                                                                ctx.num_frequencies)
    return grad_input, None


torch.library.register_autograd("lumivox::positional_encoding", _backward,
                                setup_context=_setup_context)
first_derivative_only("positional_encoding_backward")
