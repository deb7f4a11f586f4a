"""Reads the machine code of the cuda backend's host side and checks where
the host waits for the GPU.

Only the nine's wrappers wait (cudaStreamSynchronize on the current stream,
before they return; positional_encoding_cuda does not), and lumivox_autograd's
operators do not: they call the nine's launching parts (<name>_launch),
never a waiting wrapper, except rendering_loss, which adds its partial sums
on the host and so must read them.  Nothing calls cudaDeviceSynchronize but
PyTorch's own guard code.

Usage: python scripts/cuda_waits.py FILE...  (the built modules, or object
files of a cuda build).  Prints what it found and exits non-zero on a fault.
"""
import re
import subprocess
import sys
from collections import defaultdict

WAITING = ["generate_rays_cuda", "stratified_sampling_cuda", "uniform_sampling_cuda",
           "hierarchical_sampling_cuda", "inverse_transform_sampling_cuda",
           "volume_rendering_cuda", "mlp_network_cuda", "rendering_loss_cuda"]
# Companion operators that read a value on the host, and why.
KEPT_READS = {"rendering_loss": "rendering_loss_cuda"}


def short(name):
    """A function's plain name: no namespace, parameters or clone suffix."""
    name = name.replace("(anonymous namespace)::", "").split("(")[0]
    return name.split("::")[-1].split(".")[0]


def calls(path):
    """{callee symbol: {caller function}} from the disassembly of one file,
    reading call targets from relocations in object files."""
    out = subprocess.run(["objdump", "-dr", "-C", "--no-show-raw-insn", path], capture_output=True,
                         text=True, check=True).stdout
    callers = defaultdict(set)
    function = None
    pending_call = False
    for line in out.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if header:
            function = header.group(1)
            continue
        if function is None:
            continue
        reloc = re.search(r"R_X86_64_(?:PLT32|PC32|GOTPCRELX?|REX_GOTPCRELX)\s+(.*?)(?:[-+]0x[0-9a-f]+)?$",
                          line)
        if reloc and pending_call:
            callers[reloc.group(1).split("@")[0]].add(function)
            pending_call = False
            continue
        call = re.search(r"\b(?:call|jmp)q?\s+(?:\*)?[0-9a-f]*\s*(?:<(.*)>)?", line)
        if call and re.search(r"\b(?:call|jmp)q?\b", line):
            target = call.group(1)
            # In an object file the target is resolved by the relocation below.
            pending_call = True
            if target and "+0x" not in target:
                callers[target.split("@")[0]].add(function)
        else:
            pending_call = False
    return callers


def called_by(callers, prefix):
    return {f for name, fs in callers.items() if name.startswith(prefix) for f in fs}


def main(paths):
    faults = []
    waiters, wrapper_callers, device_wide = set(), defaultdict(set), set()
    for path in paths:
        callers = calls(path)
        # The wait itself, or a copy of lumivox::stream_synchronize that was
        # not inlined (then its callers count).
        direct = called_by(callers, "cudaStreamSynchronize")
        for f in list(direct):
            if short(f) == "stream_synchronize":
                direct |= called_by(callers, f.split("(")[0])
        waiters |= {short(f) for f in direct if short(f) != "stream_synchronize"}
        for w in WAITING:
            for f in called_by(callers, w + "("):
                if short(f) != w:
                    wrapper_callers[w].add(f)
        device_wide |= called_by(callers, "cudaDeviceSynchronize")
    print("cudaStreamSynchronize is called by:", ", ".join(sorted(waiters)) or "nothing")
    stray = sorted(waiters - set(WAITING))
    if stray:
        faults.append(f"functions other than the nine's wrappers wait: {stray}")
    missing = sorted(set(WAITING) - waiters)
    if missing:
        faults.append(f"the nine's wrappers {missing} do not wait")
    for w, fs in sorted(wrapper_callers.items()):
        # The bound functions (pybind's dispatch) call them; of the companion's
        # operators only the kept reads may.
        # (Judged on the full demangled name: the bound functions' callers are
        # pybind11 templates whose plain name would read "Tensor".)
        ops = {short(f) for f in fs if "pybind11" not in f
               and not short(f).startswith(("cpp_function", "operator()"))}
        allowed = {op for op, wrapper in KEPT_READS.items() if wrapper == w}
        bad = sorted(ops - allowed)
        shown = {"the bound function (pybind11)" if "pybind11" in f else short(f) for f in fs}
        print(f"{w} is called by:", ", ".join(sorted(shown)))
        if bad:
            faults.append(f"{bad} call the waiting wrapper {w}")
    wide = sorted(f for f in device_wide
                  if not f.startswith("c10::cuda::impl::CUDAGuardImpl::synchronizeDevice"))
    if wide:
        faults.append(f"a device-wide wait is called from {wide}")
    for fault in faults:
        print("FAULT:", fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
