"""lumivox_autograd's per-ray operators against the plain PyTorch a NeRF user writes.

Each row times one operator and its PyTorch counterpart on the same inputs in
this process, at each thread count: calls alternate (ours, theirs, ours, ...)
in one loop after a warm-up, so load from other processes falls on both
sides alike; the medians and their ratio (PyTorch time / lumivox time, higher
is better for lumivox) are reported.  The baselines are the usual NeRF code:
  stratified  linspace between near and far, interval bounds, rand jitter
  importance  weights + 1e-5, cumsum CDF, searchsorted, gather, interpolation
              (NeRF's sample_pdf; it leaves its depths unsorted, ours are sorted)
  merge       sort of the concatenated coarse and fine depths
  composite   cumprod transmittance, weights, colour, opacity and depth sums
  composite forward + backward: the same through autograd, all four outputs
              feeding the loss, gradients for densities and colours.

    python benchmarks/bench_per_ray.py --threads 1 2 --out benchmarks/results/per_ray
"""
import argparse
import json
import os
import platform
import statistics
import sys
import time
from pathlib import Path

import torch

from ratio_chart import save_ratio_chart

import lumivox_autograd as la


def stratified_torch(near, far, S):
    t = torch.linspace(0.0, 1.0, S)
    z = near[:, None] * (1.0 - t) + far[:, None] * t
    mids = 0.5 * (z[:, 1:] + z[:, :-1])
    upper = torch.cat([mids, z[:, -1:]], -1)
    lower = torch.cat([z[:, :1], mids], -1)
    return lower + (upper - lower) * torch.rand(z.shape)


def importance_torch(edges, weights, n):
    w = weights + 1e-5
    pdf = w / w.sum(-1, keepdim=True)
    cdf = torch.cat([torch.zeros_like(pdf[:, :1]), torch.cumsum(pdf, -1)], -1)
    u = torch.rand(weights.shape[0], n)
    inds = torch.searchsorted(cdf, u, right=True)
    below = (inds - 1).clamp(min=0)
    above = inds.clamp(max=cdf.shape[1] - 1)
    cdf_below, cdf_above = cdf.gather(1, below), cdf.gather(1, above)
    bins_below, bins_above = edges.gather(1, below), edges.gather(1, above)
    denom = cdf_above - cdf_below
    denom = torch.where(denom < 1e-5, torch.ones_like(denom), denom)
    t = (u - cdf_below) / denom
    return bins_below + t * (bins_above - bins_below)


def composite_torch(densities, colors, deltas, depths):
    alpha = 1.0 - torch.exp(-densities * deltas)
    T = torch.cumprod(torch.cat([torch.ones_like(alpha[:, :1]), 1.0 - alpha + 1e-10], -1), -1)
    weights = alpha * T[:, :-1]
    return (weights[..., None] * colors).sum(1), weights, weights.sum(-1), (weights * depths).sum(-1)


def train_step(fn, densities, colors, deltas, depths):
    d = densities.detach().requires_grad_()
    c = colors.detach().requires_grad_()
    outs = fn(d, c, deltas, depths)
    loss = sum(o.sum() for o in outs)
    return torch.autograd.grad(loss, (d, c))


def rows(N, S, n):
    g = torch.Generator().manual_seed(0)
    near = torch.rand(N, generator=g) + 1.0
    far = near + 4.0
    edges = torch.linspace(2.0, 6.0, S + 1).expand(N, S + 1).contiguous()
    weights = torch.rand(N, S, generator=g)
    densities = torch.rand(N, S, generator=g) * 3.0
    colors = torch.rand(N, S, 3, generator=g)
    deltas = torch.rand(N, S, generator=g) * 0.1
    depths = torch.cumsum(deltas, 1) + 2.0
    coarse = torch.sort(torch.rand(N, S, generator=g), 1).values
    fine = torch.sort(torch.rand(N, n, generator=g), 1).values
    offset = iter(range(1 << 30))
    return [
        ("stratified_depths (jitter)", f"N {N}, S {S}",
         lambda: la.stratified_depths(near, far, S, jitter=True, seed=0, offset=next(offset)),
         lambda: stratified_torch(near, far, S)),
        ("importance_depths", f"N {N}, S {S}, n {n}",
         lambda: la.importance_depths(edges, weights, n, seed=0, offset=next(offset)),
         lambda: importance_torch(edges, weights, n)),
        ("importance_depths (stratified)", f"N {N}, S {S}, n {n}",
         lambda: la.importance_depths(edges, weights, n, stratified=True, seed=0,
                                      offset=next(offset)),
         lambda: importance_torch(edges, weights, n)),
        ("merge_depths", f"N {N}, A {S}, B {n}",
         lambda: la.merge_depths(coarse, fine),
         lambda: torch.sort(torch.cat([coarse, fine], 1), 1).values),
        ("composite", f"N {N}, S {S}",
         lambda: la.composite(densities, colors, deltas, depths),
         lambda: composite_torch(densities, colors, deltas, depths)),
        ("composite forward + backward", f"N {N}, S {S}",
         lambda: train_step(la.composite, densities, colors, deltas, depths),
         lambda: train_step(composite_torch, densities, colors, deltas, depths)),
    ]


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--rays", type=int, default=65536)
    parser.add_argument("--samples", type=int, default=64)
    parser.add_argument("--fine", type=int, default=128)
    parser.add_argument("--reps", type=int, default=11)
    parser.add_argument("--out", default=None, help="path prefix for the .json and .png")
    args = parser.parse_args()

    results = []
    for threads in args.threads:
        torch.set_num_threads(threads)
        for name, size, ours, theirs in rows(args.rays, args.samples, args.fine):
            ms_ours, ms_theirs = alternate(ours, theirs, args.reps)
            results.append(dict(op=name, size=size, threads=threads, lumivox_ms=round(ms_ours, 3),
                                pytorch_ms=round(ms_theirs, 3),
                                ratio=round(ms_theirs / ms_ours, 2)))
            print(f"{name:32s} {size:24s} threads {threads}: lumivox {ms_ours:8.2f} ms, "
                  f"PyTorch {ms_theirs:8.2f} ms, ratio {ms_theirs / ms_ours:5.2f}", flush=True)
    load = os.getloadavg()
    print(f"load average while measuring: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    if args.out:
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        machine = dict(cpu=platform.processor() or platform.machine(), cores=os.cpu_count(),
                       torch=torch.__version__, python=sys.version.split()[0],
                       load_average=[round(x, 2) for x in load], reps=args.reps)
        out.with_suffix(".json").write_text(json.dumps(dict(machine=machine, results=results),
                                                       indent=2) + "\n")
        save_ratio_chart(results, args.threads, out.with_suffix(".png"))


if __name__ == "__main__":
    main()
