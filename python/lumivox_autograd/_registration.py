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


def first_derivative_only(name):
    """Registers lumivox::<name>, a backward operator, as refusing to be
    differentiated in its turn: differentiating a gradient that went through
    it (a second derivative, after backward with create_graph=True) raises a
    RuntimeError instead of treating the backward as a constant."""

    def setup_context(ctx, inputs, output):
        pass

    def backward(ctx, *grads):
        raise RuntimeError(
            f"lumivox::{name} cannot be differentiated: lumivox_autograd offers first "
            "derivatives only, so a gradient computed with create_graph=True cannot be "
            "differentiated again through a lumivox operator")

    torch.library.register_autograd(f"lumivox::{name}", backward, setup_context=setup_context)


INT64_MIN, INT64_MAX = -2 ** 63, 2 ** 63 - 1
MAX_COUNT = 2 ** 31 - 1          # sizes and counts the kernels index in 32 bits
MAX_WORK_ITEMS = 2 ** 31 - 256   # work items of one launch


def check_int(value, fn, arg):
    """Refuses a Python float (or anything else) where the function takes an
    int, and an int outside the operators' 64-bit range."""
    if isinstance(value, bool) or not isinstance(value, (int, torch.SymInt)):
        raise TypeError(f"{fn}: {arg} must be an int, got {type(value).__name__}")
    if isinstance(value, int) and not INT64_MIN <= value <= INT64_MAX:
        raise ValueError(f"{fn}: {arg} is {value}, outside the 64-bit int range "
                         "-2^63 ... 2^63 - 1")


def check_count(fn, what, n, limit=MAX_COUNT):
    """In a fake implementation: a count refused past the kernels' 32-bit
    limit with the ValueError of the C++ checks, so a traced call refuses
    what an eager one does."""
    torch._check_value(n <= limit, lambda: f"{fn}: {what} is {n}, above lumivox's limit of "
                                           f"{'2^31 - 1' if limit == MAX_COUNT else '2^31 - 256'}"
                                           f" = {limit}")
    return n


def check_same_device(fn, **tensors):
    """In a fake implementation: every tensor (a list counts as its elements)
    on the first one's device, as the kernels require.  A call mixing meta
    tensors with others reaches the fake, which must refuse it rather than
    return tensors nothing has written."""
    named = []
    for name, t in tensors.items():
        if isinstance(t, (list, tuple)):
            named += [(f"{name}[{j}]", x) for j, x in enumerate(t)]
        else:
            named.append((name, t))
    if not named:
        return
    (first_name, first), *rest = named
    for name, t in rest:
        torch._check(t.device == first.device,
                     lambda: f"{fn}: {name} must be on {first.device}, where {first_name} is, "
                             f"got a tensor on {t.device}")
