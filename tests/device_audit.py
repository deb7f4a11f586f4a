"""A check, run on the host backend, that the tests would also run on a GPU.

Under the cuda backend the tests' tensors live on the GPU (conftest makes
it torch's default device); a test that makes a CPU generator, a tensor
with an explicit CPU device, or a NumPy-backed tensor and then mixes it with
the backend's tensors fails there before any kernel runs.  On this
machine both are CPU tensors, so the audit tells them apart itself:

- torch.Generator() without a device, and a factory called with a device
  that is not the backend's (the `device` fixture, backend.DEVICE or a
  tensor's .device), are reported;
- tensors from torch.from_numpy, .cpu(), .to("cpu") and factories given the
  CPU are marked as host tensors, and so are results computed from host
  tensors only; a call that mixes a host tensor (other than a 0-d scalar,
  which CUDA accepts) with the backend's tensors, passes one to a lumivox
  function, or asks a backend tensor for .numpy() is reported.

A tensor's .device is answered with backend.DEVICE itself, so a factory
given `device=t.device` counts as the backend's device.

step_profile() watches one training step more strictly (a factory called
without a device makes a host tensor, as it would outside the tests, where
PyTorch's default device is the CPU) and counts what the step would ask of
a GPU, from PyTorch's profiler on the host backend:
- host waits: reads of tensor values by the host (an .item(), int(),
  float() or bool() of a tensor anywhere, Python or C++, is one
  aten::_local_scalar_dense; lumivox's own copies to the host record
  lumivox::host_read; .cpu(), .tolist() and .numpy() of backend tensors
  from Python are counted here), operations whose result size depends on
  values (aten::nonzero, which boolean-mask indexing calls, and
  aten::masked_select, aten::unique*), and blocking copies of host tensors
  to the device (.to(device) of a host tensor, a factory given data and the
  backend's device), which PyTorch makes wait for the stream;
- launches: lumivox's kernel launches (lumivox::launch <kernel>, recorded by
  the runtime layer, host paths included) and, as an estimate of PyTorch's
  own, the profiler's innermost aten operations that compute something
  (views, metadata and allocations left out).
"""
import contextlib
import functools
import importlib.util
import os
import sys
from pathlib import Path

import torch
from torch.overrides import TorchFunctionMode
from torch.utils._pytree import tree_flatten

import backend

_HOST = "_lumivox_host_tensor"

# Tensor methods that hand back a host (NumPy or CPU) copy.
_TO_HOST = {torch.Tensor.cpu}


# Calls are reported from the project's own code (the tests, the examples
# and the package); PyTorch's internals (opcheck's copies to the meta
# device and back, for one) make their own tensors where they need them.
_OURS = tuple(os.path.abspath(d) + os.sep for d in (
    Path(__file__).parent, Path(__file__).parents[1] / "examples",
    Path(__file__).parents[1] / "python"))
# The packages as installed (pip copies them out of python/): watched by
# step_profile.
_INSTALLED = tuple(os.path.abspath(p) + os.sep for name in ("lumivox_app", "lumivox_autograd")
                   for p in (importlib.util.find_spec(name).submodule_search_locations or []))


def _from_our_code(depth, installed=False):
    filename = os.path.abspath(sys._getframe(depth + 1).f_code.co_filename)
    ours = _OURS + _INSTALLED if installed else _OURS
    return filename.startswith(ours) and not filename.endswith("device_audit.py")


def _is_host(t):
    return getattr(t, _HOST, False)


def _mark(result):
    for t in tree_flatten(result)[0]:
        if isinstance(t, torch.Tensor):
            try:
                setattr(t, _HOST, True)
            except (AttributeError, RuntimeError):
                pass
    return result


def _foreign_device(dev):
    """A device argument that is not the backend's own device object."""
    if dev is None or dev is backend.DEVICE:
        return False
    if isinstance(dev, (str, int)):
        return True
    return isinstance(dev, torch.device) and dev is not backend.DEVICE


# Factories that make a tensor on PyTorch's default device unless given one.
_FACTORIES = {torch.tensor, torch.as_tensor, torch.zeros, torch.ones, torch.empty, torch.full,
              torch.arange, torch.linspace, torch.logspace, torch.eye, torch.rand, torch.randn,
              torch.randint, torch.randperm}
# Of those, the ones that copy host data to the device they are given.
_DATA_FACTORIES = {torch.tensor, torch.as_tensor}
# Tensor methods that read values back to the host without an aten call.
_READS = {torch.Tensor.tolist, torch.Tensor.numpy}
# Tensor methods that read one value through aten::_local_scalar_dense.
_SCALAR_READS = {torch.Tensor.item, torch.Tensor.__float__, torch.Tensor.__int__,
                 torch.Tensor.__bool__, torch.Tensor.__index__}


class Audit(TorchFunctionMode):
    def __init__(self, strict=False):
        super().__init__()
        self.found = None  # a list while a test is watched
        # step_profile: factories without a device make host tensors, and
        # the host waits seen from Python are listed here.
        self.strict = strict
        self.waits = []
        self.host_side_reads = 0  # Python's reads of host tensors' values

    def report(self, what, depth=1):
        if self.found is not None and _from_our_code(depth + 1, self.strict):
            self.found.append(what)

    def __torch_function__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        name = getattr(func, "__qualname__", None) or getattr(func, "__name__", str(func))
        result = func(*args, **kwargs)
        if getattr(func, "__self__", None) is torch.Tensor.device:  # t.device
            return backend.DEVICE if result == backend.DEVICE and not _is_host(args[0]) else result
        if self.found is None:
            return result
        tensors = [t for t in tree_flatten((args, kwargs))[0] if isinstance(t, torch.Tensor)]
        host = [t for t in tensors if _is_host(t)]
        if self.strict and (func in _TO_HOST or func in _READS) and not host:
            self.waits.append(f"{name}() of a backend tensor")
        if self.strict and func in _SCALAR_READS and host:
            self.host_side_reads += 1
        if func in _TO_HOST:
            if result is args[0]:
                # On the CPU backend .cpu() hands back the tensor itself; on a
                # GPU it is a copy: mark an alias, not the backend tensor.
                result = result.view_as(result)
            return _mark(result)
        if func is torch.Tensor.numpy or func is torch.Tensor.__array__:
            if not host:
                self.report(f"{name}() of a backend tensor (use .cpu() first)")
            return result
        if func is torch.Tensor.to:
            target = kwargs.get("device", args[1] if len(args) > 1 else None)
            if isinstance(target, (str, int, torch.device)):
                if _foreign_device(target):
                    return _mark(result)
                if _is_host(args[0]):
                    if self.strict:
                        self.waits.append(f"{name}(device) of a host tensor (a blocking copy)")
                    if result is args[0]:
                        # On the CPU backend .to(DEVICE) hands back the tensor
                        # itself; on a GPU it would be a new device tensor.
                        result = result.view_as(result)
                        setattr(result, _HOST, False)
                return result
        elif _foreign_device(kwargs.get("device")):
            self.report(f"{name}(device={kwargs.get('device')!r}): not the backend's device")
            return _mark(result)
        elif self.strict and func in _FACTORIES and _from_our_code(1, True):
            if kwargs.get("device") is None:
                return _mark(result)
            if func in _DATA_FACTORIES:
                self.waits.append(f"{name}(data, device): a blocking copy to the device")
        generator = kwargs.get("generator")
        if isinstance(generator, torch.Generator) and not getattr(generator, "_lumivox_backend",
                                                                    False):
            self.report(f"{name}(generator=...) with a generator not made on the backend's device")
        if host:
            big = [t for t in host if t.dim() > 0]
            others = [t for t in tensors if not _is_host(t)]
            if big and others:
                self.report(f"{name}: mixes a CPU tensor {tuple(big[0].shape)} with the backend's "
                            f"tensors")
            elif not others:
                return _mark(result)
        return result

    @contextlib.contextmanager
    def watch(self, enabled=True):
        found = []
        self.found = found if enabled else None
        try:
            yield found
        finally:
            self.found = None


class BackendGenerator(torch.Generator):
    """torch.Generator, reporting one made without the backend's device."""

    def __new__(cls, device="cpu"):
        self = super().__new__(cls, device=device)
        self._lumivox_backend = device is backend.DEVICE
        if not self._lumivox_backend:
            _AUDIT.report("torch.Generator() made without the backend's device")
        return self


_AUDIT = Audit()


def _wrap_host_factory(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return _mark(fn(*args, **kwargs))
    return wrapper


def _wrap_lumivox(fn, name):
    @functools.wraps(fn)
    def wrapper(*args):
        flat = tree_flatten(list(args))[0]
        if any(isinstance(t, torch.Tensor) and _is_host(t) and t.dim() > 0 for t in flat):
            _AUDIT.report(f"lumivox.{name} given a CPU tensor")
        return fn(*args)
    return wrapper


def install():
    """Turns the audit on for the session; conftest watches each test."""
    import lumivox

    torch.Generator = BackendGenerator
    torch.from_numpy = _wrap_host_factory(torch.from_numpy)
    for name in [n for n in vars(lumivox) if n.endswith("_cuda")]:
        setattr(lumivox, name, _wrap_lumivox(getattr(lumivox, name), name))
    _AUDIT.__enter__()
    return _AUDIT


# Profiler events that are host waits on a GPU (see the module's text).
_WAIT_EVENTS = ("aten::_local_scalar_dense", "aten::nonzero", "aten::masked_select",
                "aten::unique", "aten::_unique", "aten::_unique2", "aten::unique_consecutive",
                "aten::unique_dim", "lumivox::host_read")
# Reads inside these are of the optimisers' step counts, which PyTorch keeps
# on the host (or, fused or capturable, reads on the device): on the host
# backend the CPU's fused Adam reads them, its CUDA kernel does not.
_OPTIMISER = ("Optimizer.step#", "aten::_fused_adam", "aten::_fused_sgd")
# aten operations that compute nothing a kernel would: views, metadata,
# allocations (a GPU allocation is no launch).
_NO_KERNEL = ("aten::view", "aten::_unsafe_view", "aten::reshape", "aten::_reshape_alias",
              "aten::as_strided", "aten::slice", "aten::select", "aten::expand", "aten::unsqueeze",
              "aten::squeeze", "aten::t", "aten::transpose", "aten::permute", "aten::detach",
              "aten::alias", "aten::empty", "aten::empty_like", "aten::empty_strided",
              "aten::resize_", "aten::lift_fresh", "aten::unbind", "aten::split",
              "aten::narrow", "aten::view_as", "aten::numpy_T", "aten::result_type",
              "aten::is_nonzero", "aten::item", "aten::_local_scalar_dense", "aten::to",
              "aten::_to_copy", "aten::contiguous", "aten::set_", "aten::resolve_neg",
              "aten::resolve_conj", "aten::chunk", "aten::unflatten", "aten::flatten",
              "aten::expand_as", "aten::_has_compatible_shallow_copy_type", "aten::size",
              "aten::stride", "aten::dim", "aten::numel", "aten::lift", "aten::is_same_size")


class StepProfile:
    """What one step asked of the device: `waits` and `launches`, each a
    list of names (one per occurrence; a wait inside an operator reads
    'operator > event'), and `found`, the device audit's reports for the
    step."""

    def __init__(self):
        self.waits, self.launches, self.found = [], [], []

    def summary(self):
        from collections import Counter

        def counted(names):
            return ", ".join(f"{n} x{c}" if c > 1 else n for n, c in Counter(names).most_common())

        kernels = [n for n in self.launches if n.startswith("lumivox::")]
        return (f"{len(self.waits)} host waits ({counted(self.waits)}); {len(kernels)} lumivox "
                f"launches and about {len(self.launches) - len(kernels)} PyTorch kernels")


@contextlib.contextmanager
def step_profile():
    """Profiles the work inside the block (one training step) on the host
    backend: the StepProfile it yields is filled when the block ends."""
    from torch.profiler import ProfilerActivity, profile

    out = StepProfile()
    audit = Audit(strict=True)
    with profile(activities=[ProfilerActivity.CPU]) as prof, audit, audit.watch() as found:
        yield out
    out.found = list(found)
    out.waits = list(audit.waits)
    events = prof.events()
    # Python's reads of host tensors (made without a device: constants from
    # the settings, say) are no waits on a GPU either: as many reads made
    # from Python, outside any operator, are left out.
    host_side = audit.host_side_reads
    for e in events:
        if e.name in _WAIT_EVENTS:
            outer, chain = e, []
            while outer.cpu_parent is not None:
                outer = outer.cpu_parent
                chain.append(outer.name)
            if any(n.startswith(_OPTIMISER) for n in chain):
                continue
            if host_side and set(chain) <= {"aten::item", "aten::is_nonzero"}:
                host_side -= 1
                continue
            out.waits.append(e.name if outer is e else f"{outer.name} > {e.name}")
        elif e.name.startswith("lumivox::launch"):
            out.launches.append(e.name)
        elif (e.name.startswith("aten::") and not e.cpu_children and e.name not in _NO_KERNEL):
            out.launches.append(e.name)
