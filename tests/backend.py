"""The device lumivox's backend computes on, for the tests: the CPU for the
host backend, the current GPU for the cuda backend.  It is read from where
a function without tensor arguments puts its result."""
import torch

import lumivox

DEVICE = lumivox.uniform_sampling_cuda(0.0, 1.0, 0).device
ON_CPU = DEVICE.type == "cpu"


def generator(seed):
    """A seeded random generator on the backend's device."""
    return torch.Generator(device=DEVICE).manual_seed(seed)
