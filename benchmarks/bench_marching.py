"""Empty-space skipping against the plain PyTorch a NeRF user writes.

Scene: a 128^3 occupancy grid over the box [-1, 1]^3 holding a ball of
occupied cells, rays from random points on a sphere of radius 3 towards
random points of the box, near and far 1.8 either side of the box centre's
distance, and the step a 1024-step box diagonal gives (2 sqrt(3) / 1024).
Rows, each timed in this process with calls alternating (ours, theirs, ...)
after a warm-up, medians reported with their ratio (baseline / lumivox):

  march_rays   vs all steps as one tensor per chunk of 8192 rays, the grid
               lookup, a boolean mask and cumsum offsets (same samples);
  empty space  march_rays on the 1 % ball against the same rays through a
               full grid (ratio full / 1 %: at least 3 is the target), and
               the same for 1 % of cells occupied at random;
  composite_packed forward + backward vs the packed form in PyTorch
               (segment cumulative sums of log transmittance, index_add_
               for the per-ray sums), gradients for densities and colours.

    python benchmarks/bench_marching.py --threads 1 2 --out benchmarks/results/marching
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

import torch

from ratio_chart import save_ratio_chart

import lumivox_autograd as la

RES = 128
AABB = torch.tensor([-1.0, -1.0, -1.0, 1.0, 1.0, 1.0])
STEP = 2 * math.sqrt(3) / 1024


def ball_grid(fraction):
    """The cells whose centres lie in a ball holding `fraction` of the cells."""
    radius = (fraction * 8 * 3 / (4 * math.pi)) ** (1 / 3)
    centres = (torch.arange(RES) + 0.5) / RES * 2 - 1
    x, y, z = torch.meshgrid(centres, centres, centres, indexing="ij")
    return (x * x + y * y + z * z).sqrt() < radius


def rays(n, seed=0):
    g = torch.Generator().manual_seed(seed)
    origins = torch.nn.functional.normalize(torch.randn(n, 3, generator=g), dim=1) * 3
    targets = torch.rand(n, 3, generator=g) * 2 - 1
    directions = torch.nn.functional.normalize(targets - origins, dim=1)
    distance = origins.norm(dim=1)
    return origins, directions, distance - 1.8, distance + 1.8


def march_torch(origins, directions, near, far, occupancy, aabb, step, chunk=8192):
    """The plain-PyTorch way: every step as a tensor, grid lookup, mask, cumsum."""
    lo, hi = aabb[:3], aabb[3:]
    res = torch.tensor(occupancy.shape)
    scale = res / (hi - lo)
    flat = occupancy.reshape(-1)
    counts, starts, ends = [], [], []
    for o, d, n, f in zip(origins.split(chunk), directions.split(chunk), near.split(chunk),
                          far.split(chunk)):
        steps = int(torch.ceil(((f - n) / step).max())) + 1
        t = n[:, None] + torch.arange(steps, dtype=torch.float32) * step
        e = torch.minimum(t + step, f[:, None])
        m = 0.5 * t + 0.5 * e
        p = o[:, None, :] + m[..., None] * d[:, None, :]
        inside = ((p >= lo) & (p <= hi)).all(-1) & (t < f[:, None])
        cell = torch.minimum(((p - lo) * scale).floor().clamp(min=0).long(), res - 1)
        index = (cell[..., 0] * res[1] + cell[..., 1]) * res[2] + cell[..., 2]
        mask = inside & flat[index.clamp(0, flat.numel() - 1)]
        counts.append(mask.sum(1))
        starts.append(t[mask])
        ends.append(e[mask])
    offsets = torch.cat([torch.zeros(1, dtype=torch.int64), torch.cat(counts).cumsum(0)])
    return offsets, torch.cat(starts), torch.cat(ends)


def composite_packed_torch(densities, colors, t_starts, t_ends, ray_offsets):
    n = ray_offsets.shape[0] - 1
    ray = torch.repeat_interleave(torch.arange(n), ray_offsets.diff())
    alpha = 1.0 - torch.exp(-densities * (t_ends - t_starts))
    log_keep = torch.log(1.0 - alpha + 1e-10)
    inclusive = torch.cumsum(log_keep, 0)
    exclusive = inclusive - log_keep
    T = torch.exp(exclusive - exclusive[ray_offsets[:-1][ray]])
    w = T * alpha
    z = 0.5 * t_starts + 0.5 * t_ends
    color = torch.zeros(n, 3).index_add_(0, ray, w[:, None] * colors)
    opacity = torch.zeros(n).index_add_(0, ray, w)
    depth = torch.zeros(n).index_add_(0, ray, w * z)
    return color, opacity, depth, w


def train_step(fn, densities, colors, t_starts, t_ends, ray_offsets):
    d = densities.detach().requires_grad_()
    c = colors.detach().requires_grad_()
    outs = fn(d, c, t_starts, t_ends, ray_offsets)
    loss = sum(o.sum() for o in outs)
    return torch.autograd.grad(loss, (d, c))


def alternate(ours, theirs, reps):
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
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--out", default=None, help="path prefix for the .json and .png")
    args = parser.parse_args()

    origins, directions, near, far = rays(args.rays)
    scenes = {"ball 3 %": ball_grid(0.03), "ball 1 %": ball_grid(0.01),
              "random 1 %": torch.rand(RES, RES, RES,
                                       generator=torch.Generator().manual_seed(1)) < 0.01,
              "full": torch.ones(RES, RES, RES, dtype=torch.bool)}
    march = {k: (lambda occ=v: la.march_rays(origins, directions, near, far, occ, AABB, STEP))
             for k, v in scenes.items()}
    # The two ways give the same samples.
    ours, theirs = march["ball 3 %"](), march_torch(origins, directions, near, far,
                                                    scenes["ball 3 %"], AABB, STEP)
    same = all(torch.equal(a, b) for a, b in zip(ours, theirs))
    print(f"march_rays and the PyTorch way agree on the 3 % ball: {same} "
          f"({ours[1].shape[0]} samples)")
    samples = {k: int(march[k]()[0][-1]) for k in scenes}
    occupied = {k: round(float(v.float().mean()) * 100, 2) for k, v in scenes.items()}

    offsets, t_starts, t_ends = ours
    g = torch.Generator().manual_seed(2)
    densities = torch.rand(t_starts.shape[0], generator=g) * 20
    colors = torch.rand(t_starts.shape[0], 3, generator=g)

    results = []

    def record(name, size, threads, ms_ours, ms_theirs, baseline):
        results.append(dict(op=name, size=size, threads=threads, lumivox_ms=round(ms_ours, 3),
                            baseline_ms=round(ms_theirs, 3), baseline=baseline,
                            ratio=round(ms_theirs / ms_ours, 2)))
        print(f"{name:34s} {size:28s} threads {threads}: lumivox {ms_ours:9.2f} ms, "
              f"{baseline} {ms_theirs:9.2f} ms, ratio {ms_theirs / ms_ours:6.2f}", flush=True)

    for threads in args.threads:
        torch.set_num_threads(threads)
        size = f"N {args.rays}, {RES}^3"
        for scene in ("ball 3 %",):
            ms_ours, ms_theirs = alternate(
                march[scene],
                lambda occ=scenes[scene]: march_torch(origins, directions, near, far, occ, AABB,
                                                      STEP), args.reps)
            record(f"march_rays ({scene})", size, threads, ms_ours, ms_theirs, "PyTorch")
        for scene in ("ball 1 %", "random 1 %"):
            ms_ours, ms_full = alternate(march[scene], march["full"], args.reps)
            record(f"march_rays {scene} vs full grid", size, threads, ms_ours, ms_full,
                   "full grid")
        ms_ours, ms_theirs = alternate(
            lambda: train_step(la.composite_packed, densities, colors, t_starts, t_ends, offsets),
            lambda: train_step(composite_packed_torch, densities, colors, t_starts, t_ends,
                               offsets), args.reps)
        record("composite_packed forward + backward", f"N {args.rays}, M {t_starts.shape[0]}",
               threads, ms_ours, ms_theirs, "PyTorch")

    load = os.getloadavg()
    print(f"samples per scene: {samples}; occupied %: {occupied}")
    print(f"load average while measuring: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    if args.out:
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        machine = dict(cpu=platform.processor() or platform.machine(), cores=os.cpu_count(),
                       torch=torch.__version__, python=sys.version.split()[0],
                       load_average=[round(x, 2) for x in load], reps=args.reps)
        scene = dict(resolution=RES, step=STEP, samples=samples, occupied_percent=occupied,
                     same_samples_as_pytorch=same)
        out.with_suffix(".json").write_text(
            json.dumps(dict(machine=machine, scene=scene, results=results), indent=2) + "\n")
        save_ratio_chart(results, args.threads, out.with_suffix(".png"),
                         ylabel="baseline time / lumivox time", figsize=(9, 3.8), log=True)


if __name__ == "__main__":
    main()
