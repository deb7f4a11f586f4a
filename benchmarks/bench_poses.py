"""Pose refinement on the project's own capture: held-out PSNR of the grid
field trained (a) on the true poses, (b) on poses each moved by a rotation
of --degrees about a random axis and a translation of --shift in a random
direction (0.04: 2 % of the scene's box, 2 units wide), (c) on those moved poses with
--refine-poses, at equal steps; and the share of the PSNR lost in (b) that
(c) wins back.  Held-out views keep their true poses in every run.

    python benchmarks/bench_poses.py --steps 400 --threads 1
"""
import argparse
import json
import math
import subprocess
import sys
import tempfile
from pathlib import Path

import torch

from lumivox_app.data import capture_example as ce
from lumivox_app.data.transforms_json import GL_TO_CV


def perturb(folder, out, degrees, shift, seed=0):
    """A copy of folder's transforms.json in `out` (image paths made absolute)
    with every camera moved but the held-out ones (every 8th)."""
    meta = json.loads((Path(folder) / "transforms.json").read_text())
    g = torch.Generator().manual_seed(seed)
    for i, frame in enumerate(meta["frames"]):
        frame["file_path"] = str((Path(folder) / frame["file_path"]).resolve())
        if i % 8 == 0:
            continue
        c2w = torch.tensor(frame["transform_matrix"], dtype=torch.float64) @ GL_TO_CV
        axis = torch.nn.functional.normalize(torch.randn(3, generator=g, dtype=torch.float64), dim=0)
        k = torch.zeros(3, 3, dtype=torch.float64)
        k[0, 1], k[0, 2], k[1, 2] = -axis[2], axis[1], -axis[0]
        k = k - k.T
        rot = torch.linalg.matrix_exp(math.radians(degrees) * k)
        move = torch.nn.functional.normalize(torch.randn(3, generator=g, dtype=torch.float64), dim=0)
        c2w[:3, :3] = rot @ c2w[:3, :3]
        c2w[:3, 3] += shift * move
        frame["transform_matrix"] = (c2w @ GL_TO_CV).tolist()
    Path(out).mkdir(parents=True, exist_ok=True)
    (Path(out) / "transforms.json").write_text(json.dumps(meta))
    return out


def train(folder, out, args, extra=()):
    cmd = [sys.executable, "-m", "lumivox_app.training.train", "--data", str(folder), "--steps",
           str(args.steps), "--time-budget", "0", "--threads", str(args.threads), "--no-cache",
           "--eval-every", "1e9", "--no-progress", "--out-dir", str(out),
           *getattr(args, "extra", []), *extra]
    subprocess.run(cmd, check=True, capture_output=True)
    history = json.loads((Path(out) / "history.json").read_text())
    return history["eval"][-1]["psnr"], history["total_seconds"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--steps", type=int, default=400)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--degrees", type=float, default=2.0)
    p.add_argument("--shift", type=float, default=0.04, help="translation of each camera")
    p.add_argument("--views", type=int, default=24)
    p.add_argument("--size", type=int, default=48)
    p.add_argument("--pose-lr", type=float, default=1e-3)
    p.add_argument("--scene", choices=["object", "background"], default="object",
                   help="the detailed scene's objects on white, or on the ground under the sky")
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if args.scene == "background":
            folder = ce.ensure_background(count=args.views, size=args.size)
        else:  # pinhole photos of the objects alone, on white
            folder = Path(tmp) / "object"
            cams = ce.cameras(args.views, args.size, distortion=(0.0,) * 5)
            ce.write_photos(folder, cams, background=lambda o, d: torch.ones_like(d))
            ce.write_transforms(folder, cams)
            args.extra = ["--white-background"]
        moved = perturb(folder, Path(tmp) / "moved", args.degrees, args.shift)
        runs = {"true poses": train(folder, Path(tmp) / "a", args),
                "moved poses": train(moved, Path(tmp) / "b", args),
                "moved, --refine-poses": train(moved, Path(tmp) / "c", args,
                                               ["--refine-poses", "--pose-lr", str(args.pose_lr)])}
    for name, (psnr, seconds) in runs.items():
        print(f"{name:24s} held-out PSNR {psnr:6.2f} dB  ({seconds:.0f} s)")
    lost = runs["true poses"][0] - runs["moved poses"][0]
    won = runs["moved, --refine-poses"][0] - runs["moved poses"][0]
    print(f"lost {lost:.2f} dB by moving the poses; --refine-poses won back {won:.2f} dB"
          + (f" ({100 * won / lost:.0f} %)" if lost > 0 else ""))


if __name__ == "__main__":
    main()
