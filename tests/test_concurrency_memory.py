"""Calls from many Python threads at once, and memory over many calls."""
import gc
import os
import threading

import pytest
import torch

import lumivox
from backend import generator

g = generator(3)
W = torch.rand(16, generator=g)

# name, arguments: valid calls, calls with zero work, and calls that fail.
CALLS = [
    ("stratified_sampling_cuda", (0.5, 4.0, 300)),
    ("stratified_sampling_cuda", (0.5, 4.0, 1)),
    ("stratified_sampling_cuda", (0.5, 4.0, 0)),
    ("positional_encoding_cuda", (torch.rand(40, 3, generator=g), 6)),
    ("positional_encoding_cuda", (torch.rand(0, 3), 6)),
    ("positional_encoding_cuda", (torch.rand(4), 6)),
    ("uniform_sampling_cuda", (-1.0, 3.0, 513)),
    ("uniform_sampling_cuda", (-1.0, 3.0, 0)),
    ("uniform_sampling_cuda", (-1.0, 3.0, -4)),
    ("hierarchical_sampling_cuda", (torch.linspace(0, 1, 16), W, 700)),
    ("hierarchical_sampling_cuda", (torch.linspace(0, 1, 16), W, 0)),
    ("hierarchical_sampling_cuda", (torch.linspace(0, 1, 16), W[:8], 10)),
    ("inverse_transform_sampling_cuda", (W, 900)),
    ("inverse_transform_sampling_cuda", (W, 0)),
    ("inverse_transform_sampling_cuda", (W.double(), 5)),
    ("volume_rendering_cuda", (torch.rand(20, 9, generator=g), torch.rand(20, 9, 3, generator=g),
                               torch.rand(20, 9, generator=g))),
    ("volume_rendering_cuda", (torch.rand(0, 9), torch.rand(0, 9, 3), torch.rand(0, 9))),
    ("volume_rendering_cuda", (torch.rand(20, 9), torch.rand(20, 8, 3), torch.rand(20, 9))),
    ("mlp_network_cuda", (torch.rand(33, 5, generator=g), torch.rand(33, 2, generator=g),
                          [torch.randn(7, 17, generator=g), torch.randn(17, 3, generator=g)])),
    ("mlp_network_cuda", (torch.rand(0, 5), torch.rand(0, 2), [torch.randn(7, 17)])),
    ("mlp_network_cuda", (torch.rand(3, 5), torch.rand(3, 2), [torch.randn(6, 17)])),
    ("rendering_loss_cuda", (torch.rand(30, 31, generator=g), torch.rand(30, 31, generator=g))),
    ("rendering_loss_cuda", (torch.rand(0, 3), torch.rand(0, 3))),
    ("rendering_loss_cuda", (torch.rand(2, 3), torch.rand(3, 2))),
    ("generate_rays_cuda", (torch.tensor([[30.0, 0, 7], [0, 25.0, 5], [0, 0, 1]]), 11, 13)),
    ("generate_rays_cuda", (torch.eye(3), 0, 13)),
    ("generate_rays_cuda", (torch.eye(3), -2, 13)),
]


def run(name, args):
    """The result of one call, or the type and text of its error."""
    try:
        out = getattr(lumivox, name)(*args)
    except Exception as e:  # noqa: BLE001 - the error itself is the result
        return ("error", type(e).__name__, str(e))
    return out if isinstance(out, tuple) else (out,)


def same(a, b):
    if a[0] == "error" or b[0] == "error":
        return a == b
    return len(a) == len(b) and all(torch.equal(x, y) or (x.isnan() == y.isnan()).all()
                                    and torch.equal(x.nan_to_num(), y.nan_to_num())
                                    for x, y in zip(a, b))


def test_eight_threads_match_serial_calls(capfd):
    expected = [run(name, args) for name, args in CALLS]
    assert any(e[0] == "error" for e in expected) and any(e[0] != "error" for e in expected)
    failures = []

    def worker(offset):
        # Each thread walks the table from its own starting point, so different
        # operations, errors and zero-work calls interleave across threads.
        for rep in range(6):
            for k in range(len(CALLS)):
                i = (k + offset + rep) % len(CALLS)
                got = run(*CALLS[i])
                if not same(got, expected[i]):
                    failures.append((CALLS[i][0], i, got, expected[i]))

    threads = [threading.Thread(target=worker, args=(t * 3,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[:3]
    # No runtime error leaked out of one call into another's output.
    assert "CUDA error" not in capfd.readouterr().out


def resident_kib():
    with open(f"/proc/{os.getpid()}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


@pytest.mark.skipif(bool(os.environ.get("LUMIVOX_SANITIZED")),
                    reason="the sanitizers' allocator holds freed memory in quarantine")
@pytest.mark.parametrize("name", sorted({name for name, _ in CALLS}))
def test_ten_thousand_calls_leave_memory_flat(name):
    calls = [args for n, args in CALLS if n == name]
    for args in calls * 50:  # warm the allocator and torch's caches
        run(name, args)
    gc.collect()
    before = resident_kib()
    for i in range(10_000):
        run(name, calls[i % len(calls)])
    gc.collect()
    grown = resident_kib() - before
    # A tensor left behind by each call would cost at least its TensorImpl,
    # storage and data (a few hundred bytes), so 10,000 calls would add
    # megabytes; 512 KiB leaves room for allocator noise and catches that.
    assert grown < 512, f"{name}: resident memory grew by {grown} KiB over 10,000 calls"
