"""Diagnostics for scenes with a background (docs/unbounded.md).

    python benchmarks/probe_unbounded.py exposure [--count 24 --size 48]
    python benchmarks/probe_unbounded.py samples RUN/checkpoint.pt [...]
    python benchmarks/probe_unbounded.py halves RUN/checkpoint.pt [...] [--data FOLDER]

- exposure: per photo of the scene with a background, the PSNR of the photo
  against the same view at exposure 0 (both rounded to 8 bits): the best a
  field that renders every view at one exposure (no appearance vector, or
  the mean one) can score on it.
- samples: for 512 training rays of a checkpoint (fixed), the samples
  marched and kept a ray, where the kept ones lie (the finest occupancy grid
  holding them) and the share of each grid's cells occupied.
- halves: per held-out view of a checkpoint, the PSNR of its right half as
  rendered (the mean appearance vector if it has any): the no-fit
  counterpart of the left-half-fit figure lumivox-train prints.
"""
import argparse
import math
from pathlib import Path

import torch

from lumivox_app.data import capture_example as ce
from lumivox_app.data import captures
from lumivox_app.field import grid
from lumivox_app.field import model as models
from lumivox_app.training import metrics

DEFAULT_DATA = Path.home() / ".cache" / "lumivox" / "background_24_48"


def exposure(args):
    cams = ce.cameras(args.count, args.size, distortion=(0.0,) * 5)
    stops = ce.exposures(args.count)

    def eight_bit(x):
        return (x.clamp(0, 1) * 255 + 0.5).floor() / 255

    held, kept = [], []
    for i in range(args.count):
        rgb, _ = ce.render(cams, i, ce.surround)
        mse = float(((eight_bit(rgb) - eight_bit(rgb * 2.0 ** float(stops[i]))) ** 2).mean())
        psnr = -10 * math.log10(mse) if mse > 0 else math.inf
        (held if i % 8 == 0 else kept).append(psnr)
        print(f"view {i:3d}  {float(stops[i]):+.3f} stops  {psnr:6.2f} dB"
              + ("  (held out)" if i % 8 == 0 else ""))
    print(f"mean: held-out views {sum(held) / len(held):.2f} dB, training views "
          f"{sum(kept) / len(kept):.2f} dB")


def load(args):
    return captures.load(str(args.data), log=lambda *a: None)


def samples(args):
    train, _ = load(args)
    ops = grid.make_ops("lumivox")
    origins, directions, _ = train["rays"]
    pick = torch.randperm(origins.shape[0], generator=torch.Generator().manual_seed(1))[:512]
    o, d = origins[pick].contiguous(), directions[pick].contiguous()
    n = o.shape[0]
    for path in args.checkpoints:
        field, occupancy, config = models.load_checkpoint(path)
        g = config["grid"]
        levels = g.get("cascades", 1) if grid.unbounded(g) else 1
        near, far = torch.full((n,), float(config["near"])), torch.full((n,), float(config["far"]))
        enter, leave = grid.clip_to_box(o, d, grid.march_box(g), near, far)
        _, marched, _ = ops.march_rays(o, d, enter, leave, occupancy.occupancy,
                                       torch.tensor(g["aabb"]), grid.step_size(g), False, 0, 0,
                                       grid.cone_angle(g))
        with torch.no_grad():
            offsets, t0, t1 = grid.march(field, ops, occupancy.occupancy, o, d, near, far)
        ray = grid.TorchGridOps._segments(offsets, t0.numel())
        aabb = torch.tensor(g["aabb"])
        centre, half = (aabb[:3] + aabb[3:]) / 2, (aabb[3:] - aabb[:3]) / 2
        u = (o[ray] + ((t0 + t1) / 2)[:, None] * d[ray] - centre) / half
        level = torch.log2(u.abs().amax(1).clamp_min(1.0)).ceil().clamp(0, levels - 1).long()
        shares = occupancy.occupancy.float().reshape(levels, -1).mean(1)
        print(f"{path}: {marched.numel() / n:.1f} samples marched and {t0.numel() / n:.1f} kept "
              f"a ray; kept by grid {torch.bincount(level, minlength=levels).tolist()}; "
              f"cells occupied by grid {[round(float(s), 3) for s in shares]}")


def halves(args):
    _, test = load(args)
    origins, directions, colours = test["rays"]
    v, h, w, _ = test["images"].shape
    right = (torch.arange(h * w) % w) >= w // 2
    ops = grid.make_ops("lumivox")
    for path in args.checkpoints:
        field, occupancy, config = models.load_checkpoint(path)
        out = []
        for i in range(v):
            rows = slice(i * h * w, (i + 1) * h * w)
            image = grid.render(field, ops, occupancy, origins[rows][right],
                                directions[rows][right], config["near"], config["far"])
            out.append(metrics.psnr(((image - colours[rows][right]) ** 2).mean()))
        print(f"{path}: right halves as rendered " + " / ".join(f"{p:.2f}" for p in out)
              + f" dB (mean {sum(out) / len(out):.2f})")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("probe", choices=["exposure", "samples", "halves"])
    p.add_argument("checkpoints", nargs="*")
    p.add_argument("--data", type=Path, default=DEFAULT_DATA)
    p.add_argument("--count", type=int, default=24)
    p.add_argument("--size", type=int, default=48)
    p.add_argument("--threads", type=int, default=1)
    args = p.parse_args()
    torch.set_num_threads(args.threads)
    if args.probe != "exposure" and not args.checkpoints:
        p.error(f"{args.probe}: give one or more checkpoints")
    {"exposure": exposure, "samples": samples, "halves": halves}[args.probe](args)


if __name__ == "__main__":
    main()
