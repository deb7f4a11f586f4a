"""Real-capture pipeline on a capture of the project's own: photos of the
detailed scene rendered through a distorted lens (with a textured floor and
sky, so that they register without masks), then

1. structure from motion on the photos alone (pycolmap, CPU): the share of
   photos registered and, after a similarity alignment of the camera
   centres, the rotation and position errors of the recovered poses (in
   degrees and in % of the cameras' extent);
2. training on the true poses and on the recovered poses for the same time,
   and the held-out PSNR of each;
3. the time of each stage: structure from motion, loading (first run and
   from the cache), training.

    python benchmarks/bench_captures.py --photos 16 --size 192 --seconds 60

Timings on a shared machine are noisy: the PSNR difference of the two runs
is the figure to compare, both runs having the same time budget."""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import torch

from lumivox_app.data import capture_example as ex, captures, sfm, transforms_json


def align(source, target):
    """The similarity (scale s, rotation R, translation t) taking `source`
    points [N, 3] onto `target` in the least-squares sense (Umeyama)."""
    mu_s, mu_t = source.mean(0), target.mean(0)
    xs, xt = source - mu_s, target - mu_t
    cov = xt.T @ xs / len(source)
    u, d, vt = torch.linalg.svd(cov)
    fix = torch.eye(3, dtype=source.dtype)
    fix[2, 2] = torch.sign(torch.linalg.det(u @ vt))
    rot = u @ fix @ vt
    scale = (d * fix.diagonal()).sum() / xs.pow(2).sum(1).mean()
    return scale, rot, mu_t - scale * rot @ mu_s


def pose_errors(true, found):
    """Rotation errors (degrees) and centre errors (fraction of the true
    cameras' extent) of `found` camera sets after the best similarity."""
    names = {p.name: i for i, p in enumerate(true.images)}
    idx = [names[p.name] for p in found.images]
    t_c2w = true.c2w[idx]
    scale, rot, shift = align(found.c2w[:, :3, 3], t_c2w[:, :3, 3])
    centres = found.c2w[:, :3, 3] @ (scale * rot).T + shift
    extent = float((t_c2w[:, None, :3, 3] - t_c2w[None, :, :3, 3]).norm(dim=-1).max())
    position = (centres - t_c2w[:, :3, 3]).norm(dim=1) / extent
    rel = t_c2w[:, :3, :3].transpose(1, 2) @ rot @ found.c2w[:, :3, :3]
    cos = ((rel.diagonal(dim1=1, dim2=2).sum(-1) - 1) / 2).clamp(-1, 1)
    return torch.rad2deg(torch.acos(cos)), position


def train(folder, out, seconds, threads, cache, steps=0):
    cmd = [sys.executable, "-m", "lumivox_app.training.train", "--data", str(folder),
           "--out-dir", str(out), "--time-budget", str(0 if steps else seconds), "--steps", str(steps),
           "--threads", str(threads),
           "--no-progress", "--eval-every", "1e9"]
    t0 = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True,
                          env={**os.environ, "LUMIVOX_CACHE": str(cache), "OMP_NUM_THREADS": str(threads)})
    if proc.returncode:
        raise SystemExit(proc.stdout + proc.stderr)
    history = json.loads((Path(out) / "history.json").read_text())
    psnr = history["held_out_psnr"]
    mean = -10 * math.log10(sum(10 ** (-p / 10) for p in psnr) / len(psnr))
    return {"wall": time.perf_counter() - t0, "loading": history["data_seconds"],
            "training": history["seconds"][-1], "steps": history["step"][-1], "psnr": mean}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--photos", type=int, default=16)
    p.add_argument("--size", type=int, default=192)
    p.add_argument("--span", type=float, default=90.0, help="degrees of azimuth the cameras cover")
    p.add_argument("--seconds", type=float, default=60.0, help="training time of each run")
    p.add_argument("--steps", type=int, default=0,
                   help="train each run for this many steps instead (a fairer comparison on a loaded machine)")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--reuse", action="store_true",
                   help="with --keep: reuse the photos and the reconstruction already there")
    p.add_argument("--keep", help="folder to keep the capture in (default: a temporary one)")
    args = p.parse_args()
    root = Path(args.keep or tempfile.mkdtemp(prefix="bench_captures_"))
    cams = ex.cameras(args.photos, args.size, distortion=(-0.05, 0, 0, 0, 0), elevation=(20, 40),
                      span=args.span)
    render = sfm_seconds = float("nan")
    if args.reuse and (root / "photos" / "transforms.json").exists():
        cams.images = sorted((root / "true" / "images").iterdir())
    else:
        shutil.rmtree(root / "true", ignore_errors=True)
        shutil.rmtree(root / "photos", ignore_errors=True)
        t0 = time.perf_counter()
        cams = ex.write_photos(root / "true", cams)
        transforms_json.write(root / "true", cams)
        render = time.perf_counter() - t0
        shutil.copytree(root / "true" / "images", root / "photos" / "images")
        t0 = time.perf_counter()
        sfm.run(root / "photos", captures.photos_in(root / "photos"), threads=args.threads)
        sfm_seconds = time.perf_counter() - t0
    found = transforms_json.read(root / "photos")
    rot_err, pos_err = pose_errors(cams, found)
    true_run = train(root / "true", root / "out_true", args.seconds, args.threads, root / "cache", args.steps)
    found_run = train(root / "photos", root / "out_found", args.seconds, args.threads, root / "cache",
                      args.steps)
    again = train(root / "photos", root / "out_again", 1, args.threads, root / "cache")
    print(f"capture: {args.photos} photos of {args.size}x{args.size} over {args.span:.0f} degrees, "
          f"rendered in {render:.1f} s; load average {os.getloadavg()[0]:.1f} (shared machine)")
    print(f"structure from motion: {len(found)} of {args.photos} registered "
          f"({100 * len(found) / args.photos:.0f} %) in {sfm_seconds:.1f} s; after a similarity "
          f"alignment rotation error max {float(rot_err.max()):.3f} deg (median "
          f"{float(rot_err.median()):.3f}), centre error max {100 * float(pos_err.max()):.2f} % of "
          f"the cameras' extent (median {100 * float(pos_err.median()):.2f} %)")
    for name, run in (("true poses", true_run), ("recovered poses", found_run)):
        print(f"{name:16s} loading {run['loading']:.2f} s, training {run['training']:.1f} s "
              f"({run['steps']} steps), held-out PSNR {run['psnr']:.2f} dB")
    equal = f"{args.steps} steps" if args.steps else "training time"
    print(f"recovered - true: {found_run['psnr'] - true_run['psnr']:+.2f} dB at equal {equal}; "
          f"loading again from the cache {again['loading']:.2f} s")


if __name__ == "__main__":
    main()
