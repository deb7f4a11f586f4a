"""Where a checkpoint of the detailed scene misses its held-out views: each
view's squared error split by what its pixels see in the scene (the ground
plate's top, its sides, the spheres, the box, the white background, and
pixels whose 3 x 3 reference rays see more than one of these: edges), the
plate's top split again by how steeply the pixel looks at it, and the
view's PSNR rendered with one ray through each pixel's centre (as
lumivox-train scores it) and with the reference's 3 x 3 rays a pixel.

    python benchmarks/recipe_views.py RUN/checkpoint.pt --out RUN/errors

Writes, with --out, one PNG a view: the field, the reference and the
error (|difference| x 4), side by side, and errors.json with the figures.

With --ring, also scores the field on new cameras at those elevations
(--azimuths of them around each ring, at the held-out cameras' distance),
their references rendered as the scene's own views are, and prints each
one's angle to the nearest training camera: whether a view is poor for its
elevation or for the training cameras it lacks nearby.

    python benchmarks/recipe_views.py RUN/checkpoint.pt --ring 11.4 35.5 --azimuths 8
"""
import argparse
import json
import math
from pathlib import Path

import torch

from lumivox_app import cli
from lumivox_app.data import scene, scene_detail, views
from lumivox_app.field import model as models

CLASSES = ("background", "plate top", "plate side", "glossy sphere", "matte sphere", "box", "edge")
# The plate's top by the sine of the angle between the ray and the plate
# (1 looking straight down): grazing views squeeze many checker cells into a pixel.
STEEPNESS = (0.0, 0.3, 0.5, 1.01)


def pixel_rays(c2w, size, focal, ss):
    """float64 world rays of ss x ss points inside every pixel, [size, size, ss*ss, 3]
    each, placed as the reference renderer places them."""
    offsets = (torch.arange(ss, dtype=torch.float64) + 0.5) / ss - 0.5
    centre = (size - 1) / 2
    pix = torch.arange(size, dtype=torch.float64)
    row = (pix[:, None] + offsets[None, :]).reshape(-1)
    x = (row - centre) / focal
    yy, xx = torch.meshgrid(x, x, indexing="ij")
    cam = torch.stack([xx, yy, torch.ones_like(xx)], -1).reshape(-1, 3)
    cam = cam / cam.norm(dim=-1, keepdim=True)
    o, d = scene.world_rays(cam, c2w)

    def per_pixel(t):
        return t.reshape(size, ss, size, ss, 3).permute(0, 2, 1, 3, 4).reshape(size, size, ss * ss, 3)

    return per_pixel(o.contiguous()), per_pixel(d.contiguous())


def classify(o, d):
    """Class index of each pixel (CLASSES) and the steepness of its centre ray."""
    size, _, n, _ = o.shape
    t, which, (axis, side), _ = scene_detail.nearest(o.reshape(-1, 3), d.reshape(-1, 3))
    which = which.reshape(size, size, n)
    plate_top = (which == 1) & ((axis == 1) & (side > 0)).reshape(size, size, n)
    kind = torch.where(which == 0, 0, torch.where(which == 1, torch.where(plate_top, 1, 2), which + 1))
    mixed = (kind != kind[..., :1]).any(-1)
    centre = n // 2
    cls = torch.where(mixed, len(CLASSES) - 1, kind[..., centre])
    steep = d[..., centre, 1].abs()
    return cls, steep


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("checkpoint")
    p.add_argument("--out", help="folder for the error images and errors.json")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--split", choices=("test", "train"), default="test",
                   help="score the held-out views (default) or the training views")
    p.add_argument("--views", type=int, nargs="+", help="score these views of the split only")
    p.add_argument("--ring", type=float, nargs="+", default=[], metavar="DEGREES",
                   help="also score new cameras at these elevations")
    p.add_argument("--azimuths", type=int, default=8, help="cameras on each --ring")
    args = p.parse_args(argv)
    torch.set_num_threads(args.threads)
    field, occupancy, config = cli.load_checkpoint(args.checkpoint)
    field.eval()
    folder = scene_detail.ensure()
    test = views.load_transforms(folder, "transforms_test.json")
    scored = test if args.split == "test" else views.load_transforms(folder, "transforms_train.json")
    size = int(test["images"].shape[1])
    focal = float(test["intrinsics"][0, 0])
    ss = scene_detail.SUPERSAMPLE
    out = Path(args.out) if args.out else None
    if out:
        out.mkdir(parents=True, exist_ok=True)
    report = []
    for k, c2w in enumerate(scored["poses"]):
        if args.views is not None and k not in args.views:
            continue
        truth = scored["images"][k]
        with torch.no_grad():
            o1, d1 = views.camera_rays(scored["intrinsics"], size, size, c2w[None])
            one = models.render_rays(field, occupancy, o1, d1).reshape(size, size, 3)
            o, d = pixel_rays(c2w.double(), size, focal, ss)
            many = models.render_rays(field, occupancy, o.reshape(-1, 3).float(),
                                      d.reshape(-1, 3).float()).reshape(size, size, ss * ss, 3).mean(2)
        cls, steep = classify(o, d)
        err = ((one - truth) ** 2).sum(-1)          # per pixel, over the channels
        total = float(err.sum())
        view = {"view": k, "elevation_deg": math.degrees(math.asin(float(c2w[1, 3]) / float(c2w[:3, 3].norm()))),
                "psnr": -10 * math.log10(total / err.numel() / 3),
                "psnr_3x3": -10 * math.log10(float(((many - truth) ** 2).mean())), "classes": {}}
        for i, name in enumerate(CLASSES):
            m = cls == i
            if m.any():
                view["classes"][name] = {"pixels": float(m.float().mean()),
                                         "error_share": float(err[m].sum()) / total,
                                         "psnr": -10 * math.log10(float(err[m].mean()) / 3)}
        top = cls == 1
        for lo, hi in zip(STEEPNESS[:-1], STEEPNESS[1:]):
            m = top & (steep >= lo) & (steep < hi)
            if m.any():
                view["classes"][f"plate top, steepness {lo:.1f}-{min(hi, 1):.1f}"] = {
                    "pixels": float(m.float().mean()), "error_share": float(err[m].sum()) / total,
                    "psnr": -10 * math.log10(float(err[m].mean()) / 3)}
        report.append(view)
        print(f"view {k} (elevation {view['elevation_deg']:.1f} deg): {view['psnr']:.2f} dB, "
              f"{view['psnr_3x3']:.2f} dB with 3 x 3 rays a pixel")
        for name, c in view["classes"].items():
            print(f"    {name:32s} {100 * c['pixels']:5.1f} % of pixels, "
                  f"{100 * c['error_share']:5.1f} % of the error, {c['psnr']:6.2f} dB")
        if out:
            diff = ((one - truth).abs() * 4).clamp(0, 1)
            scene.write_png(out / f"view_{k}.png",
                            torch.cat([one, truth, diff], 1).repeat_interleave(3, 0).repeat_interleave(3, 1))
    rings = score_rings(field, occupancy, test, args.ring, args.azimuths) if args.ring else []
    if out:
        (out / "errors.json").write_text(json.dumps({"held_out": report, "rings": rings}, indent=1))


def neighbours(position, train_poses):
    """Angle (degrees) from the scene's centre between a camera and the
    nearest training camera, and how many training cameras lie within 25 degrees."""
    centres = train_poses[:, :3, 3].double()
    centres = centres / centres.norm(dim=1, keepdim=True)
    angles = torch.rad2deg(torch.acos((centres @ (position / position.norm())).clamp(-1, 1)))
    return float(angles.min()), int((angles < 25).sum())


def score_rings(field, occupancy, test, elevations, count):
    """PSNR of the field on `count` cameras around each elevation, against
    references rendered and stored (8 bits, on white) as the scene's views are."""
    train = views.load_transforms(scene_detail.ensure(), "transforms_train.json")
    size = int(test["images"].shape[1])
    focal = float(test["intrinsics"][0, 0])
    rows = []
    for elevation in elevations:
        for j in range(count):
            azimuth = 2 * math.pi * j / count
            e = math.radians(elevation)
            position = scene_detail.DISTANCE * torch.tensor(
                [math.cos(e) * math.cos(azimuth), math.sin(e), math.cos(e) * math.sin(azimuth)],
                dtype=torch.float64)
            c2w = scene_detail.pose(position)
            rgb, alpha = scene_detail.render_view(c2w, size, focal)
            rgba = (torch.cat([rgb, alpha[..., None]], -1).clamp(0, 1) * 255 + 0.5).floor() / 255
            truth = (rgba[..., :3] * rgba[..., 3:] + 1 - rgba[..., 3:]).float()
            with torch.no_grad():
                o, d = views.camera_rays(test["intrinsics"], size, size, c2w[None])
                image = models.render_rays(field, occupancy, o, d).reshape(size, size, 3)
            nearest, within = neighbours(position, train["poses"])
            psnr = -10 * math.log10(float(((image - truth) ** 2).mean()))
            rows.append({"elevation_deg": elevation, "azimuth_deg": math.degrees(azimuth),
                         "nearest_training_deg": nearest, "training_within_25deg": within, "psnr": psnr})
            print(f"ring {elevation:5.1f} deg, azimuth {math.degrees(azimuth):5.1f} deg: {psnr:.2f} dB; "
                  f"nearest training camera {nearest:4.1f} deg away, {within} within 25 deg")
    return rows


if __name__ == "__main__":
    main()
