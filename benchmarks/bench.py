"""lumivox against the PyTorch-eager CPU code a user would write instead.

For each of the nine functions, both sides run on the same inputs in this
process with the same thread count: first a check that they computed the
same thing (to float32 tolerance; the two random samplers by the frequency
of each drawn index), then a warm-up, then repeated timings.  It reports the
median time of each side and the ratio baseline / lumivox (higher is better
for lumivox), prints a table, writes JSON and draws a bar chart of the
ratios as a PNG.

    python benchmarks/bench.py --threads 1 2 --out benchmarks/results/NAME
"""
import argparse
import json
import math
import os
import platform
import statistics
import sys
import time
from pathlib import Path

# The in-place build in the repository root, ahead of any installed lumivox.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import torch  # noqa: E402

import lumivox  # noqa: E402

# Both sides run on lumivox's device: the CPU for the host backend, the
# current GPU for the cuda backend (timed between synchronisations).
DEVICE = lumivox.uniform_sampling_cuda(0.0, 1.0, 0).device
torch.set_default_device(DEVICE)
synchronize = torch.cuda.synchronize if DEVICE.type == "cuda" else (lambda: None)


# ---- the PyTorch code a user would write instead -------------------------

def rays_torch(K, height, width):
    fx, fy, cx, cy = K[0, 0], K[1, 1], K[0, 2], K[1, 2]
    r, c = torch.meshgrid(torch.arange(height, dtype=torch.float32),
                          torch.arange(width, dtype=torch.float32), indexing="ij")
    d = torch.stack([(c - cx) / fx, (r - cy) / fy, torch.ones_like(c)], -1).reshape(-1, 3)
    d = d / d.norm(dim=1, keepdim=True)
    return torch.zeros_like(d), d


def encoding_torch(x, L):
    freqs = 2.0 ** torch.arange(L, dtype=torch.float32)
    a = x[:, None, :] * freqs[None, :, None]  # [N, L, D]
    return torch.stack([torch.sin(a), torch.cos(a)], 2).reshape(x.shape[0], -1)


def stratified_torch(near, far, n):
    b = torch.linspace(near, far, n)
    return (b[1:] + b[:-1]) * 0.5


def uniform_torch(near, far, n):
    return torch.linspace(near, far, n)


def inverse_torch(weights, n):
    cdf = torch.cumsum(weights, 0)
    cdf = cdf / cdf[-1]
    u = torch.rand(n)
    return torch.searchsorted(cdf, u).clamp_(max=weights.shape[0] - 1).int()


def hierarchical_torch(depths, weights, n):
    return depths[inverse_torch(weights, n).long()]


def network_torch(a, b, weights):
    x = torch.cat([a, b], -1)
    for w in weights:
        x = torch.relu(x @ w)
    return x


def compositing_torch(sigma, rgb, delta):
    alpha = 1.0 - torch.exp(-sigma * delta)
    trans = torch.cumprod(torch.cat([torch.ones_like(alpha[:, :1]), 1.0 - alpha + 1e-10], 1), 1)
    return ((trans[:, :-1] * alpha)[..., None] * rgb).sum(1)


def loss_torch(a, b):
    return ((a - b) ** 2).mean().reshape(1)


# ---- cases ----------------------------------------------------------------

def cases(scale):
    """(name, lumivox call, baseline call, check) at the suite's sizes times scale."""
    g = torch.Generator(device=DEVICE).manual_seed(0)
    s = lambda n: max(1, int(n * scale))  # noqa: E731

    side = max(1, int(1024 * math.sqrt(scale)))
    K = torch.tensor([[900.0, 0, side / 2], [0, 900.0, side / 2], [0, 0, 1]])
    x = torch.rand(s(262144), 3, generator=g) * 4 - 2
    n_depths = s(1_000_000)
    weights = torch.rand(128, generator=g)
    depths = torch.linspace(2.0, 6.0, 128)
    rows = s(65536)
    a = torch.rand(rows, 63, generator=g)
    b = torch.rand(rows, 27, generator=g)
    layers = [torch.randn(90, 256, generator=g) / 9.5, torch.randn(256, 256, generator=g) / 16,
              torch.randn(256, 256, generator=g) / 16, torch.randn(256, 4, generator=g) / 16]
    rays = s(65536)
    sigma = torch.rand(rays, 192, generator=g) * 3
    rgb = torch.rand(rays, 192, 3, generator=g)
    delta = torch.full((rays, 192), 0.02)
    side_img = max(1, int(2048 * math.sqrt(scale)))
    img_a = torch.rand(side_img, side_img, 3, generator=g)
    img_b = torch.rand(side_img, side_img, 3, generator=g)

    def close(rtol, atol):
        def check(ours, theirs):
            ours = ours if isinstance(ours, tuple) else (ours,)
            theirs = theirs if isinstance(theirs, tuple) else (theirs,)
            for o, t in zip(ours, theirs):
                torch.testing.assert_close(o, t, rtol=rtol, atol=atol)
        return check

    def same_distribution(ours, theirs, bins=None):
        # Drawn indices (or depths, as indices into the candidates): each
        # bin's frequency within 6 binomial standard deviations of the other.
        def counts(t):
            idx = t.long() if bins is None else torch.bucketize(t, bins)
            return torch.bincount(idx, minlength=128).double()
        co, ct = counts(ours), counts(theirs)
        n = co.sum()
        p = ct / n
        sd = torch.sqrt(n * p * (1 - p)).clamp_min(1.0)
        assert ((co - ct).abs() <= 6 * sd * math.sqrt(2)).all(), "drawn frequencies differ"

    return [
        ("generate_rays_cuda", lambda: lumivox.generate_rays_cuda(K, side, side),
         lambda: rays_torch(K, side, side), close(2e-6, 1e-6)),
        ("positional_encoding_cuda", lambda: lumivox.positional_encoding_cuda(x, 10),
         lambda: encoding_torch(x, 10), close(1e-5, 2e-5)),
        ("stratified_sampling_cuda", lambda: lumivox.stratified_sampling_cuda(2.0, 6.0, n_depths),
         lambda: stratified_torch(2.0, 6.0, n_depths), close(1e-6, 1e-6)),
        ("uniform_sampling_cuda", lambda: lumivox.uniform_sampling_cuda(2.0, 6.0, n_depths),
         lambda: uniform_torch(2.0, 6.0, n_depths), close(1e-6, 1e-6)),
        ("hierarchical_sampling_cuda",
         lambda: lumivox.hierarchical_sampling_cuda(depths, weights, n_depths),
         lambda: hierarchical_torch(depths, weights, n_depths),
         lambda o, t: same_distribution(o, t, bins=depths)),
        ("inverse_transform_sampling_cuda",
         lambda: lumivox.inverse_transform_sampling_cuda(weights, n_depths),
         lambda: inverse_torch(weights, n_depths), same_distribution),
        ("mlp_network_cuda", lambda: lumivox.mlp_network_cuda(a, b, layers),
         lambda: network_torch(a, b, layers), close(1e-4, 1e-5)),
        ("volume_rendering_cuda", lambda: lumivox.volume_rendering_cuda(sigma, rgb, delta),
         lambda: compositing_torch(sigma, rgb, delta), close(1e-5, 1e-5)),
        ("rendering_loss_cuda", lambda: lumivox.rendering_loss_cuda(img_a, img_b),
         lambda: loss_torch(img_a, img_b), close(1e-5, 0)),
    ]


def median_time(fn, min_reps, min_seconds):
    times = []
    start = time.perf_counter()
    while len(times) < min_reps or time.perf_counter() - start < min_seconds:
        synchronize()
        t0 = time.perf_counter()
        fn()
        synchronize()
        times.append(time.perf_counter() - t0)
        if len(times) >= 50:
            break
    return statistics.median(times), len(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--scale", type=float, default=1.0, help="multiply every size by this")
    parser.add_argument("--reps", type=int, default=5, help="at least this many timed runs")
    parser.add_argument("--seconds", type=float, default=1.0, help="and at least this long")
    parser.add_argument("--only", nargs="*", help="names of the functions to run")
    parser.add_argument("--out", default=None, help="path prefix for the .json and .png")
    args = parser.parse_args()

    results = []
    for threads in args.threads:
        torch.set_num_threads(threads)
        for name, ours, theirs, check in cases(args.scale):
            if args.only and name not in args.only:
                continue
            check(ours(), theirs())  # same answers before any timing
            ours(), theirs()  # warm-up
            t_ours, n_ours = median_time(ours, args.reps, args.seconds)
            t_base, n_base = median_time(theirs, args.reps, args.seconds)
            row = dict(function=name, threads=threads, lumivox_ms=t_ours * 1e3,
                       baseline_ms=t_base * 1e3, ratio=t_base / t_ours, reps=[n_ours, n_base])
            results.append(row)
            print(f"{threads} thr  {name:<34} lumivox {row['lumivox_ms']:10.2f} ms   "
                  f"torch {row['baseline_ms']:10.2f} ms   ratio {row['ratio']:7.2f}", flush=True)

    machine = dict(cpu=platform.processor() or platform.machine(), cores=os.cpu_count(),
                   torch=torch.__version__, python=platform.python_version(), scale=args.scale)
    try:
        with open("/proc/cpuinfo") as f:
            machine["cpu"] = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    print("\n| function | threads | lumivox ms | torch ms | torch / lumivox |")
    print("|---|---|---|---|---|")
    for r in results:
        print(f"| `{r['function']}` | {r['threads']} | {r['lumivox_ms']:.2f} | "
              f"{r['baseline_ms']:.2f} | {r['ratio']:.2f} |")
    print(f"\nmachine: {machine['cpu']}, {machine['cores']} cores, torch {machine['torch']}")

    if args.out:
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.with_suffix(".json").write_text(json.dumps(dict(machine=machine, results=results), indent=2))
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("matplotlib is not installed: no chart drawn")
            return
        names = list(dict.fromkeys(r["function"] for r in results))
        fig, ax = plt.subplots(figsize=(10, 4.5))
        width = 0.8 / len(args.threads)
        for k, threads in enumerate(args.threads):
            vals = [next((r["ratio"] for r in results if r["function"] == n and r["threads"] == threads), 0)
                    for n in names]
            ax.bar([i + k * width for i in range(len(names))], vals, width, label=f"{threads} thread(s)")
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_yscale("log")
        ax.set_xticks([i + width * (len(args.threads) - 1) / 2 for i in range(len(names))])
        ax.set_xticklabels([n.replace("_cuda", "") for n in names], rotation=30, ha="right")
        ax.set_ylabel("PyTorch time / lumivox time")
        ax.set_title(f"lumivox host backend vs PyTorch eager ({machine['cpu']}, {machine['cores']} cores)",
                     fontsize=9)
        ax.legend()
        fig.tight_layout()
        fig.savefig(out.with_suffix(".png"), dpi=110)
        print(f"wrote {out.with_suffix('.json')} and {out.with_suffix('.png')}")


if __name__ == "__main__":
    main()
