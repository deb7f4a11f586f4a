"""lumivox against two PyTorch CPU baselines, beside the machine's measured peaks.

For each of the nine functions (at sizes on both sides of 32 MB, where glibc
starts to map every allocation fresh), three sides run on the same inputs in
this process with the same thread count:

  - lumivox;
  - eager: the PyTorch code a user would write;
  - fast: the fastest PyTorch form we could write that, like lumivox, hands
    back a fresh result: temporaries are reused through out= buffers made
    once, activations run in place, and long inputs go through in chunks
    that stay in the cache.

First each baseline is checked against lumivox (to float32 tolerance; the
two random samplers by the frequency of each drawn index), then all three
are timed in one loop, one call of each per round, so that a change in the
machine's load hits all three alike.  It reports the median of each side,
the ratios baseline / lumivox (higher is better for lumivox), and lumivox's
achieved GFLOP/s or GB/s beside the peak measured at the start: the FMA
throughput of the cores (benchmarks/peak.c) and the read bandwidth (torch.sum
over 512 MB).  It writes JSON and a bar chart of the ratios; --readme
rewrites the table in docs/benchmarks.md from a JSON file.

    python benchmarks/bench.py --threads 1 2 --out benchmarks/results/NAME
    python benchmarks/bench.py --readme benchmarks/results/NAME.json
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

ROOT = Path(__file__).resolve().parents[1]
# The in-place build in the repository root, ahead of any installed lumivox.
sys.path.insert(0, str(ROOT))

import torch  # noqa: E402

import lumivox  # noqa: E402

# Every side runs on lumivox's device: the CPU for the host backend, the
# current GPU for the cuda backend (timed between synchronisations; the
# peaks are the CPU's either way).
DEVICE = lumivox.uniform_sampling_cuda(0.0, 1.0, 0).device
torch.set_default_device(DEVICE)
synchronize = torch.cuda.synchronize if DEVICE.type == "cuda" else (lambda: None)


# ---- the machine's peaks ----------------------------------------------------

def fma_peak_gflops(threads):
    """AVX-512 (or AVX2) FMA GFLOP/s on `threads` cores, from peak.c."""
    with tempfile.TemporaryDirectory() as tmp:
        lib_path = Path(tmp) / "peak.so"
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", str(ROOT / "benchmarks" / "peak.c"),
                        "-o", str(lib_path)], check=True)
        lib = ctypes.CDLL(str(lib_path))
    avx512 = torch.backends.cpu.get_cpu_capability() == "AVX512"
    fn, lanes, chains = (lib.fma_avx512, 16, 16) if avx512 else (lib.fma_avx2, 8, 12)
    fn.argtypes, fn.restype = [ctypes.c_long], ctypes.c_float
    iters = 20_000_000
    best = 0.0
    for _ in range(5):
        workers = [threading.Thread(target=fn, args=(iters,)) for _ in range(threads)]
        t0 = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        seconds = time.perf_counter() - t0
        best = max(best, threads * iters * chains * lanes * 2 / seconds / 1e9)
    return best, "AVX-512" if avx512 else "AVX2"


def cpu_vector_width():
    """The widest vectors lumivox's host paths use on this CPU: "AVX-512"
    (512 bits: AVX-512 F and VL, with AVX2 and FMA), "AVX2" (256 bits: AVX2
    and FMA) or "none" (the plain build of the kernels), as the library
    chooses at run time from the CPU's flags."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = set(next(l for l in f if l.startswith("flags")).split(":", 1)[1].split())
    except (OSError, StopIteration):
        # No /proc: torch's own choice, which follows the same flags.
        return {"AVX512": "AVX-512", "AVX2": "AVX2"}.get(
            torch.backends.cpu.get_cpu_capability(), "none")
    if platform.machine() not in ("x86_64", "AMD64") or not {"avx2", "fma"} <= flags:
        return "none"
    return "AVX-512" if {"avx512f", "avx512vl"} <= flags else "AVX2"


def read_bandwidth_gbs(buffer, reps=9):
    buffer.sum()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        buffer.sum()
        times.append(time.perf_counter() - t0)
    return buffer.numel() * 4 / min(times) / 1e9


def fresh_result_ms(n=16_000_000, reps=21):
    """Median ms for PyTorch to hand back a fresh float32 result of n
    elements written once (torch.empty(n).fill_): at 64 MB every page of it
    is faulted in on first touch, one fault per page, and that cost bounds
    any function that writes such a result the same way."""
    times = []
    for _ in range(reps):
        synchronize()
        t0 = time.perf_counter()
        r = torch.empty(n, device=DEVICE).fill_(1.0)
        synchronize()
        times.append(time.perf_counter() - t0)
        del r
    return statistics.median(times) * 1e3


# ---- the PyTorch code a user would write (eager) -----------------------------

def rays_eager(K, height, width):
    fx, fy, cx, cy = K[0, 0], K[1, 1], K[0, 2], K[1, 2]
    r, c = torch.meshgrid(torch.arange(height, dtype=torch.float32),
                          torch.arange(width, dtype=torch.float32), indexing="ij")
    d = torch.stack([(c - cx) / fx, (r - cy) / fy, torch.ones_like(c)], -1).reshape(-1, 3)
    d = d / d.norm(dim=1, keepdim=True)
    return torch.zeros_like(d), d


def encoding_eager(x, L):
    freqs = 2.0 ** torch.arange(L, dtype=torch.float32)
    a = x[:, None, :] * freqs[None, :, None]  # [N, L, D]
    return torch.stack([torch.sin(a), torch.cos(a)], 2).reshape(x.shape[0], -1)


def stratified_eager(near, far, n):
    b = torch.linspace(near, far, n)
    return (b[1:] + b[:-1]) * 0.5


def uniform_eager(near, far, n):
    return torch.linspace(near, far, n)


def inverse_eager(weights, n):
    cdf = torch.cumsum(weights, 0)
    cdf = cdf / cdf[-1]
    u = torch.rand(n)
    return torch.searchsorted(cdf, u).clamp_(max=weights.shape[0] - 1).int()


def hierarchical_eager(depths, weights, n):
    return depths[inverse_eager(weights, n).long()]


def network_eager(a, b, weights):
    x = torch.cat([a, b], -1)
    for w in weights:
        x = torch.relu(x @ w)
    return x


def compositing_eager(sigma, rgb, delta):
    alpha = 1.0 - torch.exp(-sigma * delta)
    trans = torch.cumprod(torch.cat([torch.ones_like(alpha[:, :1]), 1.0 - alpha + 1e-10], 1), 1)
    return ((trans[:, :-1] * alpha)[..., None] * rgb).sum(1)


def loss_eager(a, b):
    return ((a - b) ** 2).mean().reshape(1)


# ---- the fastest PyTorch forms we could write (fresh result, reused buffers) -

class Buffers:
    """Temporaries made on first use and reused by every later call."""

    def __init__(self):
        self.store = {}

    def __call__(self, name, shape, dtype=torch.float32):
        t = self.store.get(name)
        if t is None or t.shape != torch.Size(shape) or t.dtype != dtype:
            t = self.store[name] = torch.empty(shape, dtype=dtype)
        return t


def rays_fast(buf, K, height, width):
    fx, fy, cx, cy = K[0, 0], K[1, 1], K[0, 2], K[1, 2]
    d = torch.empty(height, width, 3)
    d[:, :, 0] = torch.arange(width, dtype=torch.float32, out=buf("c", (width,))).sub_(cx).div_(fx)
    d[:, :, 1] = torch.arange(height, dtype=torch.float32,
                              out=buf("r", (height,))).sub_(cy).div_(fy)[:, None]
    d[:, :, 2] = 1.0
    d = d.view(-1, 3)
    d.div_(torch.linalg.vector_norm(d, dim=1, keepdim=True, out=buf("n", (d.shape[0], 1))))
    return torch.zeros_like(d), d


def encoding_fast(buf, x, L):
    N, D = x.shape
    freqs = 2.0 ** torch.arange(L, dtype=torch.float32)
    out = torch.empty(N, L, 2, D)
    a = torch.mul(x[:, None, :], freqs[None, :, None], out=buf("a", (N, L, D)))
    torch.sin(a, out=out[:, :, 0])
    torch.cos(a, out=out[:, :, 1])
    return out.view(N, -1)


def stratified_fast(buf, near, far, n):
    b = torch.linspace(near, far, n, out=buf("b", (n,)))
    out = torch.add(b[1:], b[:-1], out=torch.empty(n - 1))
    return out.mul_(0.5)


def inverse_fast(buf, weights, n):
    cdf = torch.cumsum(weights, 0, out=buf("cdf", weights.shape))
    cdf.div_(cdf[-1].clone())
    u = torch.rand(n, out=buf("u", (n,)))
    return torch.searchsorted(cdf, u, out_int32=True).clamp_(max=weights.shape[0] - 1)


def hierarchical_fast(buf, depths, weights, n):
    cdf = torch.cumsum(weights, 0, out=buf("cdf", weights.shape))
    cdf.div_(cdf[-1].clone())
    u = torch.rand(n, out=buf("u", (n,)))
    idx = torch.searchsorted(cdf, u, out=buf("i", (n,), torch.int64))
    return torch.index_select(depths, 0, idx.clamp_(max=weights.shape[0] - 1))


def network_fast(buf, a, b, weights, chunk=1024):
    rows = a.shape[0]
    out = torch.empty(rows, weights[-1].shape[1])
    for first in range(0, rows, chunk):
        n = min(chunk, rows - first)
        x = torch.cat([a[first:first + n], b[first:first + n]], -1,
                      out=buf("x", (n, a.shape[1] + b.shape[1])))
        for j, w in enumerate(weights):
            last = j == len(weights) - 1
            y = out[first:first + n] if last else buf(f"h{j}", (n, w.shape[1]))
            x = torch.mm(x, w, out=y).relu_()
    return out


def compositing_fast(buf, sigma, rgb, delta, chunk=2048):
    N, S = sigma.shape
    out = torch.empty(N, 3)
    for first in range(0, N, chunk):
        n = min(chunk, N - first)
        rows = slice(first, first + n)
        e = torch.mul(sigma[rows], delta[rows], out=buf("e", (n, S))).neg_().exp_()
        alpha = torch.neg(e, out=buf("alpha", (n, S))).add_(1.0)
        t = torch.neg(alpha, out=buf("t", (n, S))).add_(1.0).add_(1e-10)
        trans = torch.cumprod(t, 1, out=buf("trans", (n, S)))
        w = buf("w", (n, S))
        w[:, :1] = alpha[:, :1]
        torch.mul(alpha[:, 1:], trans[:, :-1], out=w[:, 1:])
        torch.bmm(w.view(n, 1, S), rgb[rows].view(n, S, 3), out=out[rows].view(n, 1, 3))
    return out


def loss_fast(buf, a, b, chunk=1 << 20):
    a, b = a.reshape(-1), b.reshape(-1)
    total = torch.zeros((), dtype=torch.float64)
    for first in range(0, a.numel(), chunk):
        n = min(chunk, a.numel() - first)
        d = torch.sub(a[first:first + n], b[first:first + n], out=buf("d", (n,)))
        total += torch.dot(d, d)
    return (total / a.numel()).float().reshape(1)


# ---- cases ------------------------------------------------------------------

def close(rtol, atol):
    def check(ours, theirs):
        ours = ours if isinstance(ours, tuple) else (ours,)
        theirs = theirs if isinstance(theirs, tuple) else (theirs,)
        for o, t in zip(ours, theirs):
            torch.testing.assert_close(o, t, rtol=rtol, atol=atol)
    return check


def same_distribution(bins=None):
    # Drawn indices (or depths, as indices into the candidates): each bin's
    # frequency within 6 binomial standard deviations of the other's.
    def check(ours, theirs):
        def counts(t):
            idx = t.long() if bins is None else torch.bucketize(t, bins)
            return torch.bincount(idx, minlength=128).double()
        co, ct = counts(ours), counts(theirs)
        n = co.sum()
        p = ct / n
        sd = torch.sqrt(n * p * (1 - p)).clamp_min(1.0)
        assert ((co - ct).abs() <= 6 * sd * math.sqrt(2)).all(), "drawn frequencies differ"
    return check


def cases():
    """(name, size, lumivox call, eager call, fast call, check, (work, unit))."""
    g = torch.Generator(device=DEVICE).manual_seed(0)
    buf = Buffers()
    out = []
    for side in (1024, 2048):  # results of 12 MB and 48 MB each
        K = torch.tensor([[900.0, 0, side / 2], [0, 900.0, side / 2], [0, 0, 1]])
        out.append(("generate_rays_cuda", f"{side} x {side}",
                    lambda K=K, s=side: lumivox.generate_rays_cuda(K, s, s),
                    lambda K=K, s=side: rays_eager(K, s, s),
                    lambda K=K, s=side: rays_fast(buf, K, s, s),
                    close(2e-6, 1e-6), (2 * side * side * 3 * 4, "GB/s written")))
    for n in (65536, 262144):  # results of 16 MB and 63 MB
        x = torch.rand(n, 3, generator=g) * 4 - 2
        out.append(("positional_encoding_cuda", f"N {n:,}, D 3, L 10",
                    lambda x=x: lumivox.positional_encoding_cuda(x, 10),
                    lambda x=x: encoding_eager(x, 10), lambda x=x: encoding_fast(buf, x, 10),
                    close(1e-5, 2e-5), (n * 60 * 4, "GB/s written")))
    for n in (1_000_000, 16_000_000):  # results of 4 MB and 64 MB
        out.append(("stratified_sampling_cuda", f"n {n:,}",
                    lambda n=n: lumivox.stratified_sampling_cuda(2.0, 6.0, n),
                    lambda n=n: stratified_eager(2.0, 6.0, n),
                    lambda n=n: stratified_fast(buf, 2.0, 6.0, n),
                    close(1e-6, 1e-6), (n * 4, "GB/s written")))
        out.append(("uniform_sampling_cuda", f"n {n:,}",
                    lambda n=n: lumivox.uniform_sampling_cuda(2.0, 6.0, n),
                    lambda n=n: uniform_eager(2.0, 6.0, n),
                    lambda n=n: torch.linspace(2.0, 6.0, n),
                    close(1e-6, 1e-6), (n * 4, "GB/s written")))
    weights = torch.rand(128, generator=g)
    depths = torch.linspace(2.0, 6.0, 128)
    n = 1_000_000
    out.append(("hierarchical_sampling_cuda", f"M 128, n {n:,}",
                lambda: lumivox.hierarchical_sampling_cuda(depths, weights, n),
                lambda: hierarchical_eager(depths, weights, n),
                lambda: hierarchical_fast(buf, depths, weights, n),
                same_distribution(depths), (n * 4, "GB/s written")))
    out.append(("inverse_transform_sampling_cuda", f"M 128, n {n:,}",
                lambda: lumivox.inverse_transform_sampling_cuda(weights, n),
                lambda: inverse_eager(weights, n), lambda: inverse_fast(buf, weights, n),
                same_distribution(), (n * 4, "GB/s written")))
    layers = [torch.randn(90, 256, generator=g) / 9.5, torch.randn(256, 256, generator=g) / 16,
              torch.randn(256, 256, generator=g) / 16, torch.randn(256, 4, generator=g) / 16]
    for rows in (1, 65536):
        a = torch.rand(rows, 63, generator=g)
        b = torch.rand(rows, 27, generator=g)
        flops = 2 * rows * sum(w.shape[0] * w.shape[1] for w in layers)
        out.append(("mlp_network_cuda", f"{rows:,} x (63+27) -> 256, 256, 256, 4",
                    lambda a=a, b=b: lumivox.mlp_network_cuda(a, b, layers),
                    lambda a=a, b=b: network_eager(a, b, layers),
                    lambda a=a, b=b: network_fast(buf, a, b, layers),
                    close(1e-4, 1e-5), (flops, "GFLOP/s")))
    rays = 65536
    sigma = torch.rand(rays, 192, generator=g) * 3
    rgb = torch.rand(rays, 192, 3, generator=g)
    delta = torch.full((rays, 192), 0.02)
    out.append(("volume_rendering_cuda", f"N {rays:,}, S 192",
                lambda: lumivox.volume_rendering_cuda(sigma, rgb, delta),
                lambda: compositing_eager(sigma, rgb, delta),
                lambda: compositing_fast(buf, sigma, rgb, delta),
                close(1e-5, 1e-5), (rays * 192 * 5 * 4, "GB/s read")))
    for side in (1024, 2048):  # images of 12 MB and 48 MB
        img_a = torch.rand(side, side, 3, generator=g)
        img_b = torch.rand(side, side, 3, generator=g)
        out.append(("rendering_loss_cuda", f"{side} x {side} x 3",
                    lambda a=img_a, b=img_b: lumivox.rendering_loss_cuda(a, b),
                    lambda a=img_a, b=img_b: loss_eager(a, b),
                    lambda a=img_a, b=img_b: loss_fast(buf, a, b),
                    close(1e-5, 0), (2 * side * side * 3 * 4, "GB/s read")))
    return out


def alternating_medians(calls, min_reps, min_seconds, max_reps=60):
    """Median seconds of each call, timed one call of each per round."""
    times = [[] for _ in calls]
    start = time.perf_counter()
    while len(times[0]) < min_reps or (time.perf_counter() - start < min_seconds
                                       and len(times[0]) < max_reps):
        for fn, t in zip(calls, times):
            synchronize()
            t0 = time.perf_counter()
            fn()
            synchronize()
            t.append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times], len(times[0])


def layer_rate(min_reps, min_seconds):
    """GFLOP/s of one 256 x 256 layer inside the fused network: the time of
    65,536 rows through 90 -> 256 and then four 256 x 256 layers, less the
    time through 90 -> 256 alone, over the four layers' operations."""
    g = torch.Generator(device=DEVICE).manual_seed(1)
    rows = 65536
    a = torch.rand(rows, 63, generator=g)
    b = torch.rand(rows, 27, generator=g)
    first = torch.randn(90, 256, generator=g) / 9.5
    square = [torch.randn(256, 256, generator=g) / 16 for _ in range(4)]
    (t_long, t_short), _ = alternating_medians(
        [lambda: lumivox.mlp_network_cuda(a, b, [first] + square),
         lambda: lumivox.mlp_network_cuda(a, b, [first])], min_reps, min_seconds)
    return 4 * 2 * rows * 256 * 256 / (t_long - t_short) / 1e9


def write_chart(results, threads_list, machine, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no chart drawn")
        return
    labels = list(dict.fromkeys(f"{r['function'].replace('_cuda', '')}\n{r['size']}"
                                for r in results))
    fig, axes = plt.subplots(1, 2, figsize=(15, 5.5), sharey=True)
    for ax, key, title in ((axes[0], "ratio_eager", "PyTorch eager / lumivox"),
                           (axes[1], "ratio_fast", "fastest PyTorch form / lumivox")):
        width = 0.8 / len(threads_list)
        for k, threads in enumerate(threads_list):
            vals = [next((r[key] for r in results if r["threads"] == threads and
                          f"{r['function'].replace('_cuda', '')}\n{r['size']}" == lab), 0)
                    for lab in labels]
            ax.bar([i + k * width for i in range(len(labels))], vals, width,
                   label=f"{threads} thread(s)")
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_yscale("log")
        ax.set_xticks([i + width * (len(threads_list) - 1) / 2 for i in range(len(labels))])
        ax.set_xticklabels(labels, rotation=60, ha="right", fontsize=6)
        ax.set_title(title, fontsize=9)
        ax.legend(fontsize=7)
    axes[0].set_ylabel("PyTorch time / lumivox time (higher is better for lumivox)")
    width = machine.get("vector_width", machine["peaks"].get("isa", "unknown"))
    fig.suptitle(f"lumivox host backend, {machine['cpu']} ({width} vectors), "
                 f"{machine['cores']} cores", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def markdown_table(data):
    peaks = data["machine"]["peaks"]
    # Results written before the vector width was recorded have the FMA
    # peak's instruction set, which follows the same CPU flags.
    default_width = data["machine"].get("vector_width", peaks.get("isa", "unknown"))
    lines = ["| function | size | CPU vectors | threads | lumivox ms | eager ms | fast ms "
             "| eager / lumivox | fast / lumivox | lumivox rate | peak |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in data["results"]:
        t = str(r["threads"])
        width = r.get("vector_width", default_width)
        flops = r["unit"] == "GFLOP/s"
        peak = peaks["fma_gflops"][t] if flops else peaks["read_gbs"][t]
        peak_s = f"{peak:.0f} GFLOP/s FMA" if flops else f"{peak:.1f} GB/s read"
        lines.append(f"| `{r['function']}` | {r['size']} | {width} | {t} | {r['lumivox_ms']:.3g} | "
                     f"{r['eager_ms']:.3g} | {r['fast_ms']:.3g} | **{r['ratio_eager']:.2f}** | "
                     f"**{r['ratio_fast']:.2f}** | {r['rate']:.3g} {r['unit']} | {peak_s} |")
    for t, ms in peaks.get("fresh_64mb_ms", {}).items():
        lines.append(f"| a fresh 64 MB result only filled by PyTorch, `torch.empty(n).fill_` "
                     f"(one page fault per page) | n 16,000,000 | {default_width} | {t} | | | "
                     f"{ms:.3g} | | | | |")
    for t, rate in data.get("layer_gflops", {}).items():
        lines.append(f"| 256 x 256 layer inside `mlp_network_cuda` | 65,536 rows | "
                     f"{default_width} | {t} | | | | | | {rate:.3g} GFLOP/s | "
                     f"{peaks['fma_gflops'][t]:.0f} GFLOP/s FMA |")
    return "\n".join(lines)


def rewrite_readme(json_path):
    data = json.loads(Path(json_path).read_text())
    readme = ROOT / "docs" / "benchmarks.md"
    text = readme.read_text()
    begin, end = "<!-- benchmark table: begin -->", "<!-- benchmark table: end -->"
    head, rest = text.split(begin)
    _, tail = rest.split(end)
    readme.write_text(f"{head}{begin}\n{markdown_table(data)}\n{end}{tail}")
    print(f"docs/benchmarks.md table rewritten from {json_path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--reps", type=int, default=7, help="at least this many rounds")
    parser.add_argument("--seconds", type=float, default=1.5, help="and at least this long")
    parser.add_argument("--only", nargs="*", help="names of the functions to run")
    parser.add_argument("--out", default=None, help="path prefix for the .json and .png")
    parser.add_argument("--readme", default=None, help="rewrite docs/benchmarks.md's table from this JSON")
    args = parser.parse_args()
    if args.readme:
        rewrite_readme(args.readme)
        return

    with open("/proc/loadavg") as f:
        load_before = f.read().split()[:3]
    vector_width = cpu_vector_width()
    peaks = dict(fma_gflops={}, read_gbs={}, fresh_64mb_ms={})
    big = torch.rand(128 * 2 ** 20, device="cpu")  # 512 MB
    for threads in args.threads:
        torch.set_num_threads(threads)
        peaks["fma_gflops"][str(threads)], isa = fma_peak_gflops(threads)
        peaks["read_gbs"][str(threads)] = read_bandwidth_gbs(big)
        peaks["fresh_64mb_ms"][str(threads)] = fresh_result_ms()
        print(f"{threads} thr  peak: {peaks['fma_gflops'][str(threads)]:.0f} GFLOP/s {isa} FMA, "
              f"{peaks['read_gbs'][str(threads)]:.1f} GB/s read; a fresh 64 MB result, only "
              f"filled: {peaks['fresh_64mb_ms'][str(threads)]:.1f} ms", flush=True)
    del big
    peaks["isa"] = isa

    results, layer_gflops = [], {}
    for threads in args.threads:
        torch.set_num_threads(threads)
        for name, size, ours, eager, fast, check, (work, unit) in cases():
            if args.only and name not in args.only:
                continue
            result = ours()
            check(result, eager())  # same answers before any timing
            check(result, fast())
            (t_ours, t_eager, t_fast), reps = alternating_medians(
                [ours, eager, fast], args.reps, args.seconds)
            rate = work / t_ours / 1e9
            row = dict(function=name, size=size, threads=threads, lumivox_ms=t_ours * 1e3,
                       eager_ms=t_eager * 1e3, fast_ms=t_fast * 1e3,
                       ratio_eager=t_eager / t_ours, ratio_fast=t_fast / t_ours,
                       rate=rate, unit=unit, rounds=reps, vector_width=vector_width)
            results.append(row)
            print(f"{threads} thr  {vector_width:<7} {name:<32} {size:<38} "
                  f"lumivox {row['lumivox_ms']:9.3f} ms  "
                  f"eager {row['eager_ms']:9.3f}  fast {row['fast_ms']:9.3f}  "
                  f"ratios {row['ratio_eager']:6.2f} {row['ratio_fast']:6.2f}  "
                  f"{rate:7.1f} {unit}", flush=True)
        if not args.only or "mlp_network_cuda" in args.only:
            layer_gflops[str(threads)] = layer_rate(args.reps, args.seconds)
            print(f"{threads} thr  256 x 256 layer inside the network: "
                  f"{layer_gflops[str(threads)]:.1f} GFLOP/s", flush=True)

    with open("/proc/loadavg") as f:
        load_after = f.read().split()[:3]
    machine = dict(cpu=platform.processor() or platform.machine(), cores=os.cpu_count(),
                   vector_width=vector_width,
                   torch=torch.__version__, python=platform.python_version(), peaks=peaks,
                   load_average_before=load_before, load_average_after=load_after)
    try:
        with open("/proc/cpuinfo") as f:
            machine["cpu"] = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    data = dict(machine=machine, results=results, layer_gflops=layer_gflops)
    print()
    print(markdown_table(data))
    print(f"\nmachine: {machine['cpu']} ({vector_width} vectors), {machine['cores']} cores, "
          f"torch {machine['torch']}, "
          f"load average {' '.join(load_before)} before, {' '.join(load_after)} after")
    if args.out:
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.with_suffix(".json").write_text(json.dumps(data, indent=2))
        write_chart(results, args.threads, machine, out.with_suffix(".png"))
        print(f"wrote {out.with_suffix('.json')} and {out.with_suffix('.png')}")


if __name__ == "__main__":
    main()
