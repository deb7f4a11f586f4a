"""Sinusoidal positional encoding at the octave frequencies 1, 2, ..., 2^(L-1)."""
import torch

from ._registration import check_int


def positional_encoding(input, num_frequencies, /):
    """[N, 2·L·D]: per frequency, D sines then D cosines, as lumivox's positional_encoding_cuda."""
    check_int(num_frequencies, "positional_encoding_cuda", "num_frequencies")
    return torch.ops.lumivox.positional_encoding(input, num_frequencies)


@torch.library.register_fake("lumivox::positional_encoding")
def _(input, num_frequencies):
    torch._check(input.dim() >= 2, lambda: "positional_encoding_cuda: input must be [N, D], got "
                                           f"shape {list(input.shape)}")
    torch._check(num_frequencies >= 0, lambda: "positional_encoding_cuda: num_frequencies must "
                                               f"not be negative, got {num_frequencies}")
    return input.new_empty((input.shape[0], 2 * num_frequencies * input.shape[1]),
                           dtype=torch.float32)
