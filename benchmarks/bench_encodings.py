"""lumivox_autograd's hash-grid and spherical-harmonics encodings against the
plain PyTorch a user writes for them.

Each row times one lumivox call and its PyTorch counterpart on the same
inputs in this process, at each thread count: calls alternate (ours, theirs,
ours, ...) after a warm-up, so load from other processes falls on both sides
alike; the medians and their ratio (PyTorch time / lumivox time, higher is
better for lumivox) are reported.  The baselines:
  hash grid    per level: clamp, p = x R, cell and fraction, the eight corner
               vertices, their dense or hashed entries, a gather of the
               table's rows, trilinear weights, the weighted sum; autograd's
               scatter (index_put with accumulation) for the table's gradient
  SH           the 16 polynomials of x, y, z, stacked; autograd's backward
Beside the hash grid's times the script reports the corner reads per second
it achieves (N L 8 rows of F floats per pass; the forward and backward
together count two passes) and the machine's random-read rate, measured
first: random floats read from a buffer the size of the table and from one
of 512 MB, by plain C (benchmarks/random_read.c) on the same threads.

    python benchmarks/bench_encodings.py --threads 1 2 --out benchmarks/results/encodings
"""
import argparse
import ctypes
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import torch

from ratio_chart import save_ratio_chart

import lumivox_autograd as la

OFFSETS = torch.tensor([[b & 1, (b >> 1) & 1, (b >> 2) & 1] for b in range(8)])
PRIMES = (1, 2654435761, 805459861)


def hash_grid_torch(points, table, base, scale):
    """The same grid in plain PyTorch (the kernels' arithmetic up to the order
    of the final sums)."""
    L, T, F = table.shape
    x = points.clamp(0.0, 1.0).nan_to_num(0.0)
    columns = []
    for level in range(L):
        R = math.floor(base * math.pow(scale, level))
        p = x * R
        cell = p.floor().clamp(max=R - 1)
        frac = p - cell
        vertex = cell.long()[:, None, :] + OFFSETS  # [N, 8, 3]
        if (R + 1) ** 3 <= T:
            entry = vertex[..., 0] + (R + 1) * (vertex[..., 1] + (R + 1) * vertex[..., 2])
        else:
            h = [(vertex[..., d] * PRIMES[d]) & 0xFFFFFFFF for d in range(3)]
            entry = (h[0] ^ h[1] ^ h[2]) % T
        w = torch.where(OFFSETS.bool(), frac[:, None, :], 1.0 - frac[:, None, :]).prod(-1)
        columns.append((w[..., None] * table[level][entry]).sum(1))
    return torch.cat(columns, 1)


def sh_torch(d):
    """Degree 4 (16 functions) in plain PyTorch."""
    x, y, z = d.unbind(-1)
    xy, xz, yz, x2, y2, z2 = x * y, x * z, y * z, x * x, y * y, z * z
    return torch.stack([
        torch.full_like(x, 0.28209479177387814),
        -0.48860251190291987 * y, 0.48860251190291987 * z, -0.48860251190291987 * x,
        1.0925484305920792 * xy, -1.0925484305920792 * yz,
        0.94617469575755997 * z2 - 0.31539156525251999, -1.0925484305920792 * xz,
        0.54627421529603959 * (x2 - y2),
        0.59004358992664352 * y * (y2 - 3.0 * x2), 2.8906114426405538 * xy * z,
        0.45704579946446572 * y * (1.0 - 5.0 * z2), 0.3731763325901154 * z * (5.0 * z2 - 3.0),
        0.45704579946446572 * x * (1.0 - 5.0 * z2), 1.4453057213202769 * z * (x2 - y2),
        0.59004358992664352 * x * (3.0 * y2 - x2),
    ], -1)


def forward_backward(fn, leaf, *args):
    out = fn(*args)
    grad, = torch.autograd.grad(out, leaf, torch.ones_like(out))
    return grad


def alternate(ours, theirs, reps):
    for _ in range(2):  # warm-up
        ours()
        theirs()
    t_ours, t_theirs = [], []
    for _ in range(reps):
        t0 = time.perf_counter()
        ours()
        t1 = time.perf_counter()
        theirs()
        t2 = time.perf_counter()
        t_ours.append(t1 - t0)
        t_theirs.append(t2 - t1)
    return statistics.median(t_ours) * 1e3, statistics.median(t_theirs) * 1e3


def random_read_rate(threads, megabytes, reps):
    """Random float reads per second on `threads` cores: each thread reads
    2^22 random positions of one buffer of `megabytes` MB (random_read.c,
    eight reads in flight per thread); the best of `reps` runs."""
    with tempfile.TemporaryDirectory() as tmp:
        lib_path = Path(tmp) / "random_read.so"
        subprocess.run(["cc", "-O2", "-shared", "-fPIC",
                        str(Path(__file__).with_name("random_read.c")), "-o", str(lib_path)],
                       check=True)
        lib = ctypes.CDLL(str(lib_path))
    fn = lib.random_reads
    fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long]
    fn.restype = ctypes.c_float
    buffer = torch.rand(megabytes * 2 ** 18)
    n = 2 ** 22
    index = torch.randint(0, buffer.numel(), (threads, n), dtype=torch.int32)
    best = 0.0
    for _ in range(reps):
        workers = [threading.Thread(target=fn, args=(buffer.data_ptr(), index[t].data_ptr(), n))
                   for t in range(threads)]
        t0 = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        best = max(best, threads * n / (time.perf_counter() - t0))
    return best


def rows(args):
    g = torch.Generator().manual_seed(0)
    N, L, F, T = 2 ** args.log2_points, args.levels, args.features, 2 ** args.log2_table
    base, scale = args.base_resolution, args.per_level_scale
    points = torch.rand(N, 3, generator=g)
    table = ((torch.rand(L, T, F, generator=g) * 2 - 1) * 1e-2).requires_grad_()
    size = f"N 2^{args.log2_points}, L {L}, F {F}, T 2^{args.log2_table}"
    dirs = torch.randn(2 ** args.log2_directions, 3, generator=g)
    dirs = (dirs / dirs.norm(dim=1, keepdim=True)).requires_grad_()
    sh_size = f"N 2^{args.log2_directions}, degree 4"
    reads = N * L * 8
    return [
        ("hash_grid_encoding", size, reads,
         lambda: la.hash_grid_encoding(points, table.detach(), base, scale),
         lambda: hash_grid_torch(points, table.detach(), base, scale)),
        ("hash_grid_encoding forward + backward", size, 2 * reads,
         lambda: forward_backward(la.hash_grid_encoding, table, points, table, base, scale),
         lambda: forward_backward(hash_grid_torch, table, points, table, base, scale)),
        ("sh_encoding", sh_size, None,
         lambda: la.sh_encoding(dirs.detach(), 4), lambda: sh_torch(dirs.detach())),
        ("sh_encoding forward + backward", sh_size, None,
         lambda: forward_backward(la.sh_encoding, dirs, dirs, 4),
         lambda: forward_backward(sh_torch, dirs, dirs)),
    ]


def check_agreement(args):
    """Both sides compute the same encoding before anything is timed."""
    g = torch.Generator().manual_seed(1)
    points = torch.rand(4096, 3, generator=g)
    table = torch.rand(args.levels, 2 ** 12, args.features, generator=g)
    torch.testing.assert_close(la.hash_grid_encoding(points, table, 16, 1.38),
                               hash_grid_torch(points, table, 16, 1.38), rtol=1e-5, atol=1e-6)
    d = torch.nn.functional.normalize(torch.randn(4096, 3, generator=g), dim=1)
    torch.testing.assert_close(la.sh_encoding(d, 4), sh_torch(d), rtol=1e-5, atol=1e-6)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--log2-points", type=int, default=17)
    parser.add_argument("--levels", type=int, default=16)
    parser.add_argument("--features", type=int, default=2)
    parser.add_argument("--log2-table", type=int, default=19)
    parser.add_argument("--base-resolution", type=float, default=16.0)
    parser.add_argument("--per-level-scale", type=float, default=1.38)
    parser.add_argument("--log2-directions", type=int, default=18)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--out", default=None, help="path prefix for the .json and .png")
    args = parser.parse_args()

    check_agreement(args)
    load_before = os.getloadavg()
    results, read_rates = [], {}
    for threads in args.threads:
        torch.set_num_threads(threads)
        table_mb = args.levels * 2 ** args.log2_table * args.features * 4 // 2 ** 20
        read_rates[threads] = {mb: random_read_rate(threads, mb, args.reps)
                               for mb in (max(table_mb, 1), 512)}
        print(f"threads {threads}: random reads " + ", ".join(
            f"{rate / 1e6:.0f} M/s from {mb} MB" for mb, rate in read_rates[threads].items()),
            flush=True)
        for name, size, reads, ours, theirs in rows(args):
            ms_ours, ms_theirs = alternate(ours, theirs, args.reps)
            row = dict(op=name, size=size, threads=threads, lumivox_ms=round(ms_ours, 3),
                       pytorch_ms=round(ms_theirs, 3), ratio=round(ms_theirs / ms_ours, 2))
            line = (f"{name:40s} {size:32s} threads {threads}: lumivox {ms_ours:8.2f} ms, "
                    f"PyTorch {ms_theirs:8.2f} ms, ratio {ms_theirs / ms_ours:5.2f}")
            if reads:
                row["reads_per_s"] = reads / (ms_ours * 1e-3)
                row["machine_random_reads_per_s"] = {f"{mb} MB": rate for mb, rate
                                                     in read_rates[threads].items()}
                line += (f", {row['reads_per_s'] / 1e6:.0f} M corner reads/s (machine: " +
                         ", ".join(f"{rate / 1e6:.0f} M/s from {mb} MB"
                                   for mb, rate in read_rates[threads].items()) + ")")
            results.append(row)
            print(line, flush=True)
    load = os.getloadavg()
    print(f"load average before: {load_before[0]:.2f}, after: {load[0]:.2f} {load[1]:.2f} "
          f"{load[2]:.2f}")
    if not args.out:
        return
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    machine = dict(cpu=platform.processor() or platform.machine(), cores=os.cpu_count(),
                   torch=torch.__version__, python=sys.version.split()[0],
                   load_average_before=[round(x, 2) for x in load_before],
                   load_average_after=[round(x, 2) for x in load], reps=args.reps)
    out.with_suffix(".json").write_text(json.dumps(dict(machine=machine, results=results),
                                                   indent=2) + "\n")
    save_ratio_chart(results, args.threads, out.with_suffix(".png"))


if __name__ == "__main__":
    main()
