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
"""
import contextlib
import functools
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


def _from_our_code(depth):
    filename = sys._getframe(depth + 1).f_code.co_filename
    return os.path.abspath(filename).startswith(_OURS) and not filename.endswith("device_audit.py")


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


class Audit(TorchFunctionMode):
    def __init__(self):
        super().__init__()
        self.found = None  # a list while a test is watched

    def report(self, what, depth=1):
        if self.found is not None and _from_our_code(depth + 1):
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
                if result is args[0] and _is_host(result):
                    # On the CPU backend .to(DEVICE) hands back the tensor
                    # itself; on a GPU it would be a new device tensor.
                    setattr(result, _HOST, False)
                return result
        elif _foreign_device(kwargs.get("device")):
            self.report(f"{name}(device={kwargs.get('device')!r}): not the backend's device")
            return _mark(result)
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
