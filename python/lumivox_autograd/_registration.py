"""Helpers shared by the topic modules' registrations."""
import torch

from . import _C

# Where the backend's tensors live: results of operators without tensor
# arguments are made there.
DEVICE = "cpu" if _C.backend == "host" else "cuda"


def not_differentiable(name):
    """Registers lumivox::<name> as giving results that never require grad."""

    def setup_context(ctx, inputs, output):
        ctx.mark_non_differentiable(*(output if isinstance(output, tuple) else (output,)))

    def backward(ctx, *grads):
        raise RuntimeError(f"lumivox::{name} is not differentiable")

    torch.library.register_autograd(f"lumivox::{name}", backward, setup_context=setup_context)


def check_int(value, fn, arg):
    """Refuses a Python float (or anything else) where the function takes an int."""
    if isinstance(value, bool) or not isinstance(value, (int, torch.SymInt)):
        raise TypeError(f"{fn}: {arg} must be an int, got {type(value).__name__}")


def check_same_device(fn, **tensors):
    """In a fake implementation: every tensor on the first one's device, as
    the kernels require (a mixed call reaches the fake through its meta
    tensor)."""
    (first_name, first), *rest = tensors.items()
    for name, t in rest:
        torch._check(t.device == first.device,
                     lambda: f"{fn}: {name} must be on {first.device}, where {first_name} is, "
                             f"got a tensor on {t.device}")
