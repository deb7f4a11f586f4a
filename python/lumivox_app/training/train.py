"""Fit a radiance field to posed views and render held-out views.

By default the views are the project's detailed scene (lumivox_app/data/scene_detail.py:
textured objects, a glossy sphere, rendered exactly on white and cached in
the user's cache folder (~/.cache/lumivox/detail/) on first use); `--data FOLDER` reads a capture
folder in any layout docs/captures.md lists (lumivox_app/data/captures.py), `--data spheres`
the analytic soft spheres of the inference demo.

Two fields (`--model`):
- `grid` (default, lumivox_app/field/grid.py): a multiresolution hash grid, a small
  density network and a colour network fed with the spherical harmonics of
  the view direction; rays marched through an occupancy grid, samples
  behind the surface dropped, packed compositing; Adam sized by a sample
  budget per step;
- `dense` (lumivox_app/field/nerf.py): positional encoding and a ReLU network of
  the point and view direction, coarse and fine depths per ray.
Every step on the rendering path runs on lumivox_autograd; PyTorch holds the
poses, the optimiser and the data.  `--engine torch` trains the same field
in plain PyTorch for comparison.

One process:      lumivox-train
Several:          torchrun --standalone --nproc_per_node=2 -m lumivox_app.training.train
Render a pose:    lumivox-train --render train_out/checkpoint.pt --camera 2 1 3
Orbit video:      lumivox-train --render train_out/checkpoint.pt --video orbit.gif
(lumivox-render renders any camera path: lumivox_app/render.py.)

Under torchrun each process takes its share of every global batch of rays
and DistributedDataParallel averages the gradients (gloo on CPU, NCCL on
GPUs).  Outputs (in --out-dir, written by the first process): the
checkpoint, history.json, a PNG of each held-out view beside its reference,
and curves.png, the training loss and held-out PSNR against step and seconds.
"""
import json
import math
import os
import sys
import time
from pathlib import Path

import torch
import torch.distributed as dist
from torch.nn.parallel import DistributedDataParallel

from lumivox_app import cli
from lumivox_app import render as renders
from lumivox_app.data import captures, scene, views
from lumivox_app.data.cameras import DataError
from lumivox_app.field import footprint, grid, nerf
from lumivox_app.field import model as models
from lumivox_app.training import metrics, recipe, refine


def parse_args(argv=None):
    p = cli.Parser(prog="lumivox-train", description=__doc__.split("\n\n")[0])
    data = p.add_argument_group("data")
    data.add_argument("--data", help="a capture folder, its layout found from its files: "
                      "transforms_train.json/transforms_test.json, transforms.json, "
                      "poses_bounds.npy + images/, a COLMAP sparse model + images/, or plain "
                      "photos (posed by structure from motion); 'spheres' for the "
                      "analytic soft spheres; default: the detailed scene (docs/captures.md)")
    data.add_argument("--downscale", type=int, default=1, help="shrink loaded images by this factor")
    data.add_argument("--near", type=float, help="near depth (default: the data's, else 2)")
    data.add_argument("--far", type=float, help="far depth (default: the data's, else 6)")
    data.add_argument("--white-background", action="store_true",
                      help="composite transparent pixels on white (default: as the data says; black)")
    data.add_argument("--background", type=float, nargs=3, metavar=("R", "G", "B"),
                      help="captures: colour masked-out pixels are composited on (default: black, "
                      "white with --white-background)")
    data.add_argument("--no-cache", action="store_true",
                      help="captures: load the images afresh, without the one-file cache")
    data.add_argument("--views", type=int, default=24, help="training views of the soft spheres")
    data.add_argument("--test-views", type=int, default=4, help="held-out views of the soft spheres")
    data.add_argument("--height", type=int, default=64, help="soft spheres' image height")
    data.add_argument("--width", type=int, default=64, help="soft spheres' image width")
    data.add_argument("--reference-samples", type=int, default=64,
                      help="depths per ray of the soft spheres' float64 reference rendering")
    model = p.add_argument_group("model")
    model.add_argument("--model", choices=["grid", "dense"], default="grid")
    model.add_argument("--engine", choices=["lumivox", "torch"], default="lumivox")
    model.add_argument("--aabb", type=float, nargs=6, metavar=("X0", "Y0", "Z0", "X1", "Y1", "Z1"),
                       help="grid: the box the scene lies in (default: the data's, else what "
                       "the cameras see around the point they look at)")
    model.add_argument("--log2-table", type=int, default=17,
                       help="grid: entries per level (2^n; 2^17 entries of 2 floats, 1 MiB, fit "
                       "one core's L2 cache)")
    model.add_argument("--finest-resolution", type=int, default=0,
                       help="grid: finest level's resolution (0: 4 cells per pixel footprint "
                       "at the scene's centre)")
    model.add_argument("--occupancy-resolution", type=int, default=64)
    model.add_argument("--occupancy-opacity", type=float, default=0.01,
                       help="grid: after --occupancy-strict-from steps, a cell stays occupied only "
                            "where one marching step stops this share of the light (0: keep "
                            "every cell whose density passes 0.01)")
    model.add_argument("--occupancy-strict-from", type=int, default=128,
                       help="grid: the step from which --occupancy-opacity applies")
    model.add_argument("--scene", choices=["object", "unbounded"],
                       help="grid: an object in its box, or a scene without walls (cascaded "
                       "occupancy grids out to the box grown 2^(cascades-1) times, steps growing "
                       "with depth, a contracted field; docs/unbounded.md) (default: object for "
                       "masked photos, a white background or the synthetic layouts' alpha, "
                       "unbounded for photos with their background)")
    model.add_argument("--cascades", type=int, default=grid.CASCADES,
                       help="grid, unbounded scenes: occupancy grids, the last over the box grown "
                       "2^(cascades-1) times")
    model.add_argument("--cone-angle", type=float,
                       help="grid, unbounded scenes: a step's growth with depth, dt = max(t * "
                       "cone angle, the box's step) (default: two pixels' footprints, 2 / the "
                       "focal length in pixels, within 1/512 ... 1/16)")
    model.add_argument("--steps-across", type=int, default=256,
                       help="grid: marching steps along the box's diagonal")
    model.add_argument("--appearance", type=int, default=0, metavar="DIM",
                       help="grid: a learned vector of DIM numbers per training photo enters the "
                       "colour network (exposure, white balance); held-out views take the mean "
                       "vector (0: off; docs/unbounded.md)")
    model.add_argument("--frequencies", type=int, default=6, help="dense: encoding frequencies")
    model.add_argument("--hidden", type=int, default=128, help="dense: width of the hidden layers")
    model.add_argument("--layers", type=int, default=3, help="dense: hidden layers")
    model.add_argument("--coarse", type=int, default=24, help="dense: jittered depths per ray")
    model.add_argument("--fine", type=int, default=24, help="dense: depths drawn from the coarse weights")
    train = p.add_argument_group("training")
    train.add_argument("--batch", type=int, default=512,
                       help="rays per step over all processes (dense; the grid's first step)")
    train.add_argument("--sample-budget", type=int, default=1 << 16,
                       help="grid: samples per step over all processes; the rays per step follow it")
    train.add_argument("--steps", type=int, default=0, help="stop after this many steps (0: no limit)")
    train.add_argument("--time-budget", type=float, default=180.0,
                       help="stop after this many seconds of training (0: no limit)")
    train.add_argument("--lr", type=float, help="start learning rate (grid 1e-2, an unbounded scene's 3e-2, dense 5e-3)")
    train.add_argument("--lr-end", type=float,
                       help="learning rate at the end (grid 1e-3, an unbounded scene's 3e-3, dense 5e-4)")
    train.add_argument("--lr-decay", choices=["exponential", "cosine"], default="exponential",
                       help="from --lr to --lr-end over the run (its steps or its time budget)")
    train.add_argument("--lr-warmup", type=int, default=0, metavar="STEPS",
                       help="rise linearly to the learning rate over the first STEPS steps (0: off)")
    train.add_argument("--refine-poses", action="store_true",
                       help="grid: learn a rotation and translation correction per training "
                       "camera; the corrected poses are saved in the checkpoint")
    train.add_argument("--pose-lr", type=float, default=1e-3,
                       help="learning rate of --refine-poses' corrections (constant)")
    train.add_argument("--seed", type=int, default=0)
    train.add_argument("--ray-groups", type=int, default=8,
                       help="runs of each batch with random streams of their own (a multiple of "
                       "the process count): the same draws on any number of processes")
    recipe.add_arguments(train)
    train.add_argument("--threads", type=int, default=0, help="torch threads (0: leave as is)")
    train.add_argument("--eval-every", type=float, default=30.0,
                       help="seconds of training between held-out PSNR checks")
    train.add_argument("--eval-pixels", type=int, default=4096,
                       help="held-out pixels of each check (the final check uses all)")
    out = p.add_argument_group("output")
    out.add_argument("--out-dir", default="train_out")
    out.add_argument("--png-scale", type=int, default=2, help="pixel size in the PNGs")
    out.add_argument("--no-progress", action="store_true",
                     help="no progress bar (there is none unless the output is a terminal)")
    out.add_argument("--log-every", type=float, default=10.0,
                     help="seconds between progress lines when the output is not a terminal")
    out.add_argument("--render", metavar="CHECKPOINT", help="render from a checkpoint and exit")
    out.add_argument("--camera", type=float, nargs=3, default=[2.0, 1.5, 2.7],
                     help="camera position for --render, looking at the scene's centre")
    out.add_argument("--output", default="render_trained.png", help="PNG written by --render")
    out.add_argument("--video", metavar="FILE",
                     help="an orbit of the field (.gif or .mp4): of the checkpoint with --render, "
                     "else of the trained field, written after training")
    out.add_argument("--video-frames", type=int, default=48)
    out.add_argument("--video-width", type=int,
                     help="video width (default: the training images'; alone, their aspect ratio)")
    out.add_argument("--video-height", type=int, help="video height (default: the training images')")
    out.add_argument("--video-fps", type=float, default=24.0, help="video frames a second")
    out.add_argument("--viewer", action="store_true",
                     help="serve the live viewer of lumivox-view on the field while it trains, "
                     "and on the final field after training until Ctrl-C (see --viewer-exit)")
    out.add_argument("--viewer-port", type=int,
                     help="the viewer's port; refused if another program has it (default: 8080, "
                     "or the next free one after it)")
    out.add_argument("--viewer-host", default="127.0.0.1",
                     help="the viewer's address; the default serves this machine only, "
                     "0.0.0.0 anyone who can reach it over the network (no password)")
    out.add_argument("--viewer-budget", type=float, default=0.03,
                     help="most of the time the viewer's rendering may take from training "
                     "(0.03: 3 %%; a browser drawing the page on the same cores takes more)")
    out.add_argument("--viewer-exit", action="store_true",
                     help="end when training ends (by default the viewer goes on serving the "
                     "final field until Ctrl-C)")
    args = p.parse_args(argv)
    if not args.render and args.steps <= 0 and args.time_budget <= 0:
        p.error("give --steps or --time-budget")
    if args.appearance < 0:
        p.error(f"--appearance {args.appearance}: give a size >= 0")
    if not 1 <= args.cascades <= 16:
        p.error(f"--cascades {args.cascades}: give 1 ... 16")
    if args.cone_angle is not None and not 0 <= args.cone_angle <= 1:
        p.error(f"--cone-angle {args.cone_angle}: give 0 ... 1")
    if args.scene == "unbounded" and (args.model != "grid" or args.engine != "lumivox"):
        p.error("--scene unbounded needs --model grid on the lumivox engine")
    if args.model != "grid" and (args.appearance or args.refine_poses):
        p.error("--appearance and --refine-poses need --model grid")
    if (args.appearance or args.refine_poses) and (
            args.random_background or args.distortion_weight or args.entropy_weight
            or args.pixel_footprint or args.pixel_jitter):
        p.error("--appearance and --refine-poses do not yet combine with --random-background, "
                "--distortion-weight, --entropy-weight, --pixel-footprint or --pixel-jitter")
    if args.lr_warmup < 0:
        p.error(f"--lr-warmup {args.lr_warmup}: give a number of steps >= 0")
    # Which rates were left to their defaults: an unbounded scene's differ
    # (main, once the data says what the scene is).
    args.lr_defaults = (args.lr is None, args.lr_end is None)
    if args.lr is None:
        args.lr = 1e-2 if args.model == "grid" else 5e-3
    if args.lr_end is None:
        args.lr_end = 1e-3 if args.model == "grid" else 5e-4
    return args


def load_data(args):
    """Training and held-out views."""
    if args.data == "spheres":
        train, test = views.synthetic_views(args.views, args.test_views, args.height, args.width,
                                            args.reference_samples)
        for d in (train, test):
            d.update(synthetic=True, white_background=False, aabb=None)
        return train, test
    if args.data is None:
        from lumivox_app.data import scene_detail

        folder = scene_detail.ensure()
    else:
        folder = Path(args.data)
    kw = {"downscale": args.downscale}
    kw.update({k: getattr(args, k) for k in ("near", "far") if getattr(args, k) is not None})
    if args.white_background:
        kw["white_background"] = True
    if args.data is not None and captures.detect(folder) != "synthetic":
        background = args.background or [1.0 if args.white_background else 0.0] * 3
        return captures.load(folder, args.downscale, tuple(background), args.near, args.far,
                             cache=not args.no_cache, threads=max(1, args.threads))
    if (folder / "transforms_train.json").exists():
        train = views.load_transforms(folder, "transforms_train.json", **kw)
        test = views.load_transforms(folder, "transforms_test.json", **kw)
    else:
        every = views.load_transforms(folder, "transforms.json", **kw)
        held = torch.arange(every["images"].shape[0]) % 8 == 0
        train, test = dict(every), dict(every)
        for key in ("images", "poses", "alphas"):
            train[key], test[key] = every[key][~held], every[key][held]
    train["synthetic"] = test["synthetic"] = False
    return train, test


def data_location(args):
    """Where the training data came from, as the checkpoint records it."""
    if args.data is None:
        from lumivox_app.data import scene_detail

        return str(Path(scene_detail.DEFAULT_FOLDER).resolve())
    return args.data if args.data == "spheres" else str(Path(args.data).resolve())


def scene_frame(train):
    """See _scene_frame; on one thread, so that the (checkpointed) results
    have the same bits whatever the thread count (LAPACK's solvers take
    other paths with more threads)."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        return _scene_frame(train)
    finally:
        torch.set_num_threads(threads)


def _closest_point(forward, origins):
    """The point closest to all lines (o + t f, f of unit length) in the
    least-squares sense: sum_i (I - f_i f_i^T) x = sum_i (I - f_i f_i^T) o_i,
    summed and solved by Cramer's rule in Python floats, so the bits never
    depend on the thread count or the machine's load."""
    a = [[0.0] * 3 for _ in range(3)]
    b = [0.0] * 3
    for f, o in zip(forward, origins):
        for r in range(3):
            for c in range(3):
                p = (1.0 if r == c else 0.0) - f[r] * f[c]
                a[r][c] += p
                b[r] += p * o[c]

    def det(m):
        return (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
                - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
                + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))

    d = det(a)
    if not abs(d) > 1e-9 * len(forward) ** 3:
        return None  # (nearly) parallel axes: no single closest point
    return [det([[b[r] if c == k else a[r][c] for c in range(3)] for r in range(3)]) / d
            for k in range(3)]


def _scene_frame(train):
    """From the training cameras: the world's up direction, the point they look at (closest to all
    optical axes), their mean distance and the half-width they see there,
    and the orbit (radius and height above the centre) for videos."""
    poses = train["poses"].double()
    origins, forward = poses[:, :3, 3], poses[:, :3, 2]
    # Cameras held level have their x axes perpendicular to up: the direction
    # least along all of them, on the side of the cameras' image-up axes.
    # LAPACK's results may differ in their last bits from run to run (its
    # kernels' paths depend on memory alignment and load), which would break
    # byte-identical checkpoints: up is rounded to 12 decimals, and the centre
    # is solved in plain Python floats.
    up = torch.linalg.svd(poses[:, :3, 0]).Vh[-1]
    if float(up @ poses[:, :3, 1].sum(0)) > 0:
        up = -up
    up = torch.tensor([round(float(v), 12) for v in up], dtype=torch.float64)
    up = up / up.norm()
    centre = _closest_point(forward.tolist(), origins.tolist())
    if centre is None:  # the minimum-norm least-squares point instead
        eye = torch.eye(3, dtype=torch.float64)
        proj = eye - forward[:, :, None] * forward[:, None, :]        # [V, 3, 3]
        centre = torch.linalg.lstsq(proj.sum(0), (proj @ origins[:, :, None]).sum(0)).solution[:, 0]
    centre = torch.as_tensor(centre, dtype=torch.float64)
    rel = origins - centre
    distance = rel.norm(dim=1)
    height = rel @ up
    K = train["intrinsics"]
    h, w = train["images"].shape[1:3]
    half = float(distance.min()) * 0.5 * max(w / float(K[0, 0]), h / float(K[1, 1]))
    return {"up": up.tolist(), "centre": centre.tolist(), "distance": float(distance.mean()),
            "half_width": half, "orbit_radius": float((distance ** 2 - height ** 2).clamp_min(0).sqrt().mean()),
            "orbit_height": float(height.mean())}


def make_config(args, train):
    """The model's configuration, stored in every checkpoint."""
    h, w = train["images"].shape[1:3]
    frame = scene_frame(train)
    white = bool(train.get("white_background"))
    config = {"model": args.model, "engine": args.engine, "near": float(train["near"]),
              "far": float(train["far"]), "intrinsics": train["intrinsics"].tolist(),
              "height": int(h), "width": int(w),
              "background": list(train.get("background") or [1.0 if white else 0.0] * 3),
              "synthetic": bool(train["synthetic"]), "reference_samples": args.reference_samples,
              **frame}
    if train.get("normalisation") is not None:  # capture frame -> training frame, and its source
        config["normalisation"] = train["normalisation"]
    if args.model == "grid":
        if args.aabb is not None:
            aabb = list(args.aabb)
        elif train.get("aabb") is not None:
            aabb = list(train["aabb"])
        else:
            c, r = frame["centre"], frame["half_width"]
            aabb = [c[0] - r, c[1] - r, c[2] - r, c[0] + r, c[1] + r, c[2] + r]
        finest = args.finest_resolution
        if finest <= 0:  # 4 cells per pixel's footprint at the scene's centre, across the box
            footprint = frame["distance"] / float(train["intrinsics"][0, 0])
            finest = int(min(2048, max(64, 4 * max(aabb[3 + i] - aabb[i] for i in range(3)) / footprint)))
        g = grid.default_config(aabb, finest)
        g.update(log2_table=args.log2_table, occupancy_resolution=args.occupancy_resolution,
                 occupancy_opacity=args.occupancy_opacity,
                 occupancy_strict_from=args.occupancy_strict_from,
                 steps_across=args.steps_across, background=config["background"])
        if args.appearance > 0:  # absent when off: the configuration stays as it was
            g.update(appearance=args.appearance, appearance_views=int(train["images"].shape[0]))
        if scene_kind(args, train) == "unbounded":  # absent for an object, as before
            cone = args.cone_angle
            if cone is None:
                cone = grid.footprint_cone_angle(float(train["intrinsics"][0, 0]))
            g = grid.unbounded_config(g, cascades=args.cascades, cone_angle=cone)
            # Rays reach the far side of the largest box.
            box = grid.march_box(g).double()
            corners = torch.stack(torch.meshgrid(*[box[[a, a + 3]] for a in range(3)],
                                                 indexing="ij"), -1).reshape(-1, 3)
            reach = (corners[None] - train["poses"][:, None, :3, 3].double()).norm(dim=2).max()
            config["far"] = max(config["far"], float(reach))
        config["grid"] = g
    else:
        config.update(frequencies=args.frequencies, hidden=args.hidden, layers=args.layers,
                      coarse=args.coarse, fine=args.fine)
    return config


UNBOUNDED_LR = (3e-2, 3e-3)  # an unbounded scene's --lr and --lr-end by default


def scene_kind(args, train):
    """--scene, or from the data: an object where the photos are masked (mask
    files, alpha in the synthetic layouts) or on a white background, or the
    scene is synthetic; a scene without walls where photos keep their
    background.  The lumivox engine's grid field only: otherwise an object."""
    if args.model != "grid" or args.engine != "lumivox":
        return "object"
    if args.scene:
        return args.scene
    if train.get("synthetic") or train.get("white_background") or train.get("masked"):
        return "object"
    alphas = train.get("alphas")
    if alphas is not None and bool((alphas < 1).any()):
        return "object"
    return "unbounded"


def learning_rate(args, fraction, step):
    """The learning rate at a `fraction` of the run (of its steps or its
    time budget, whichever is further) and at `step`: from --lr to --lr-end,
    exponentially or along half a cosine, times (step + 1) / --lr-warmup
    during the warm-up."""
    fraction = min(fraction, 1.0)
    if args.lr_decay == "cosine":
        lr = args.lr_end + 0.5 * (args.lr - args.lr_end) * (1.0 + math.cos(math.pi * fraction))
    else:
        lr = args.lr * (args.lr_end / args.lr) ** fraction
    if step < args.lr_warmup:
        lr *= (step + 1) / args.lr_warmup
    return lr


def next_batch(rays, samples, budget, groups):
    """Rays of the grid field's next step: scaled so that, at the samples per
    ray of this step (`samples` over `rays`), the next holds about `budget`
    samples; at most doubled or halved in a step, at most 2^18, and a
    multiple of `groups`."""
    target = rays * budget / max(samples, 1)
    target = min(max(target, rays / 2), rays * 2, 1 << 18)
    return max(groups, int(target) // groups * groups)


def rays_of(data):
    """All rays of a set of views and their colours, float32: [R, 3] each."""
    if "rays" in data:  # captures bring their own (distortion bends them)
        return data["rays"]
    v, h, w, _ = data["images"].shape
    origins, directions = views.camera_rays(data["intrinsics"], h, w, data["poses"])
    return origins, directions, data["images"].reshape(-1, 3)


def evaluate(field, occupancy, test, pixels=None):
    """Held-out rendering: per-view PSNR and SSIM with the images, or the
    PSNR of a fixed subset of pixels.  The grid field renders on lumivox
    whichever engine trains it (both engines run the same field with the
    same arithmetic; plain PyTorch would take minutes over every pixel)."""
    origins, directions, colours = test["rays"]
    engine = "lumivox" if field.run_config["model"] == "grid" else field.run_config["engine"]
    if pixels is not None:
        image = models.render_rays(field, occupancy, origins[pixels], directions[pixels], engine)
        return metrics.psnr(((image - colours[pixels]) ** 2).mean()), None, None
    image = models.render_rays(field, occupancy, origins, directions, engine)
    images = image.reshape(test["images"].shape)
    per_view = [metrics.psnr(((a - b) ** 2).mean()) for a, b in zip(images, test["images"])]
    ssim = [metrics.ssim(a, b) for a, b in zip(images, test["images"])]
    return per_view, ssim, images


def camera_pose(config, position):
    """A camera at `position` looking at the scene's centre, the scene's up showing up."""
    if config["synthetic"]:  # the soft spheres' cameras, as their views were made
        return scene.pose(torch.tensor(position, dtype=torch.float64))
    return models.look_at(position, config["centre"], config["up"])


def write_video(path, field, occupancy, config, args):
    """--video: an orbit of the field (lumivox_app/render.py), progress on stderr."""
    return renders.write_video(path, field, occupancy, config, args.video_frames,
                               args.video_width, args.video_height, args.video_fps,
                               quiet=args.no_progress)


def render_pose(args):
    """--render: one view (or with --video an orbit) from a checkpoint."""
    if args.video:
        renders.check_output(args.video)
    field, occupancy, config = cli.load_checkpoint(args.render)
    if args.video:
        t0 = time.perf_counter()
        write_video(args.video, field, occupancy, config, args)
        print(f"rendered {args.video_frames} frames in {time.perf_counter() - t0:.1f} s; "
              f"wrote {args.video}")
        return None
    h, w = config["height"], config["width"]
    K = torch.tensor(config["intrinsics"])
    c2w = camera_pose(config, args.camera)
    t0 = time.perf_counter()
    image = renders.render_camera(field, occupancy, config, renders.Camera(c2w, K, w, h))
    seconds = time.perf_counter() - t0
    shown = image
    if config["synthetic"]:
        origins, directions = views.camera_rays(K, h, w, [c2w])
        truth = scene.render_scene(origins.double(), directions.double(),
                                   config["reference_samples"]).float().reshape(h, w, 3)
        shown = torch.cat([image, truth], 1)
        print(f"PSNR against the analytic scene: {metrics.psnr(((image - truth) ** 2).mean()):.2f} dB")
    scale = max(1, args.png_scale)
    scene.write_png(args.output, shown.repeat_interleave(scale, 0).repeat_interleave(scale, 1))
    print(f"rendered {h}x{w} from {list(args.camera)} in {seconds:.2f} s; wrote {args.output}"
          + (" (left: trained field, right: analytic scene)" if config["synthetic"] else ""))
    return image


def plot_curves(path, history):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(10, 6.5), sharey="row")
    ev = history["eval"]
    for col, key, label in ((0, "step", "step"), (1, "seconds", "training seconds")):
        axes[0, col].semilogy(history[key], history["loss"], lw=0.8)
        axes[0, col].set_ylabel("training loss (MSE)")
        axes[1, col].plot([e[key] for e in ev], [e["psnr"] for e in ev], "o-")
        axes[1, col].set_ylabel("held-out PSNR (dB)")
        axes[1, col].set_xlabel(label)
        for ax in axes[:, col]:
            ax.grid(True, alpha=0.3)
    fig.suptitle(f"{history['model']} field on {history['engine']}: {history['processes']} "
                 f"process(es), {history['threads']} thread(s) each")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


class Progress:
    """A progress bar on a terminal; otherwise one short line every few seconds."""

    def __init__(self, args, lead):
        self.bar, self.every, self.last = None, args.log_every, time.perf_counter()
        self.lead = lead
        if lead and not args.no_progress and sys.stdout.isatty():
            from tqdm import tqdm

            self.bar = tqdm(total=args.steps or None, unit="step", dynamic_ncols=True)

    def due(self):
        """Whether this step's update shows the loss (which the host then reads)."""
        return self.lead and time.perf_counter() - self.last >= self.every

    def update(self, step, seconds, mse, rays, samples):
        """`mse`: the step's loss where due() said to show it, else None."""
        if self.bar is not None:
            self.bar.update(1)
        if mse is None:
            return
        self.last = time.perf_counter()
        if self.bar is not None:
            self.bar.set_postfix(loss=f"{mse:.2e}", psnr=f"{metrics.psnr(mse):.1f}", rays=rays)
        elif self.lead:
            print(f"step {step}  {seconds:.0f} s  loss {mse:.2e} ({metrics.psnr(mse):.1f} dB)  "
                  f"{rays} rays, {samples} samples", flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def entry():
    """The console script lumivox-train: bad input as one line, exit status 2."""
    cli.run("lumivox-train", main, sys.argv[1:])


def main(argv=None):
    args = parse_args(argv)
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    models.keep_freed_memory()
    if args.render:
        render_pose(args)
        return
    if args.data not in (None, "spheres") and not Path(args.data).is_dir():
        raise cli.UsageError(f"--data {args.data}: no such folder")
    if args.video:
        renders.check_output(args.video)
    recipe.check(args)

    distributed = int(os.environ.get("WORLD_SIZE", "1")) > 1
    if distributed:
        dist.init_process_group("gloo")  # "nccl" where each process has a GPU
    rank = dist.get_rank() if distributed else 0
    world = dist.get_world_size() if distributed else 1
    groups = args.ray_groups
    if groups % world or args.batch % groups:
        raise SystemExit(f"--ray-groups {groups} must be a multiple of the {world} processes "
                         f"and divide --batch {args.batch}")
    local_groups = groups // world
    if distributed and args.refine_poses:
        raise cli.UsageError("--refine-poses: not with several processes (each would correct "
                             "the poses on its own rays)")
    lead = rank == 0
    out_dir = Path(args.out_dir)

    start = time.perf_counter()
    try:
        # One process renders the scene (or poses the photos), the others wait.
        if distributed and (args.data is None or
                            (args.data != "spheres" and captures.detect(args.data) == "photos")):
            if lead:
                load_data(args)
            dist.barrier()
        train, test = load_data(args)
    except DataError as e:  # bad input: one line, nothing written to the output folder
        raise cli.UsageError(str(e)) from None
    if lead:  # made only once the data has loaded
        out_dir.mkdir(parents=True, exist_ok=True)
    train["rays"], test["rays"] = rays_of(train), rays_of(test)
    origins, directions, colours = train["rays"]
    near, far = train["near"], train["far"]
    data_seconds = time.perf_counter() - start
    config = make_config(args, train)
    recipe.configure(args, config, train)
    is_grid = args.model == "grid"
    if is_grid and grid.unbounded(config["grid"]):  # rays reach the largest box's far side
        if args.pixel_footprint or args.pixel_jitter:  # their marching knows one box only
            raise cli.UsageError("--pixel-footprint and --pixel-jitter train objects only; this "
                                 "scene trains as an unbounded one (--scene object to force it)")
        far = train["far"] = test["far"] = config["far"]
        # Three times the object's rates: the far grids' content is learnt
        # from few samples a ray (docs/unbounded.md: +0.3 dB at 300 s on the
        # background scene, nothing for the box).
        if getattr(args, "lr_defaults", (False, False))[0]:
            args.lr = UNBOUNDED_LR[0]
        if getattr(args, "lr_defaults", (False, False))[1]:
            args.lr_end = UNBOUNDED_LR[1]
    background = torch.tensor(config["background"])
    alphas = recipe.ray_alphas(args, train)

    field = models.make_field(config, seed=args.seed)
    # With footprints the field runs through a module taking them.
    model = footprint.FootprintModel(field) if args.pixel_footprint else field
    model = DistributedDataParallel(model, broadcast_buffers=False) if distributed else model
    poses = None  # --refine-poses: the cameras' corrections
    if is_grid:
        ops = grid.make_ops(args.engine)
        occupancy = grid.occupancy_grid(config["grid"], seed=args.seed)
        # One fused pass over each parameter: the table is most of them.
        optimiser = torch.optim.Adam(field.parameters(), lr=args.lr, betas=(0.9, 0.99), eps=1e-15,
                                     fused=True)
        if args.refine_poses:
            poses = refine.PoseCorrection(train["images"].shape[0])
            optimiser = refine.Optimisers(optimiser, torch.optim.Adam(poses.parameters(),
                                                                      lr=args.pose_lr))
    else:
        ops = nerf.ENGINES[args.engine][1]
        occupancy = None
        optimiser = torch.optim.Adam(field.parameters(), lr=args.lr)
    if args.weight_decay > 0:
        optimiser = recipe.optimiser(field, args, is_grid)
    if lead:
        v, h, w, _ = train["images"].shape
        what = (f"grid field (2^{config['grid']['log2_table']} entries a level, finest resolution "
                f"{config['grid']['finest_resolution']}), {args.sample_budget} samples per step"
                if is_grid else f"dense field, {args.batch} rays per step "
                f"({args.coarse} + {args.fine} depths each)")
        print(f"{v} training views and {test['images'].shape[0]} held-out views of {h}x{w} "
              f"ready in {data_seconds:.1f} s; {what} on {args.engine}, {world} process(es) x "
              f"{torch.get_num_threads()} thread(s)", flush=True)

    # Every process draws the same global batch and keeps its own slice.
    batches = torch.Generator().manual_seed(args.seed)
    eval_pixels = torch.randperm(test["rays"][0].shape[0], generator=torch.Generator().manual_seed(1))
    eval_pixels = eval_pixels[:args.eval_pixels]

    history = {"model": args.model, "engine": args.engine, "processes": world,
               "threads": torch.get_num_threads(), "args": vars(args), "step": [], "seconds": [],
               "loss": [], "rays": [], "samples": [], "eval": []}
    live = None
    if args.viewer and lead:
        from lumivox_app.viewer import server as viewer

        try:
            live = viewer.training_viewer(field, occupancy, config, train, test, args.viewer_host,
                                          args.viewer_port, args.viewer_budget)
        except OSError as error:
            raise cli.UsageError(str(error)) from None
        print(f"viewer on {live.url}", flush=True)
    progress = Progress(args, lead)  # after the viewer's line, which stays above the bar
    train_seconds, next_eval, step = 0.0, 0.0, 0
    losses = []  # the steps' losses not read by the host yet
    rays_per_step = args.batch
    per_photo = args.appearance > 0 or poses is not None
    if per_photo:  # the training photo of every ray
        v, h, w, _ = train["images"].shape
        ray_views = torch.arange(v).repeat_interleave(h * w)
    while True:
        if lead and train_seconds >= next_eval:
            field.eval()
            psnr, _, _ = evaluate(field, occupancy, test, eval_pixels)
            field.train()
            history["eval"].append({"step": step, "seconds": train_seconds, "psnr": psnr})
            next_eval = train_seconds + args.eval_every
        fraction = max(step / args.steps if args.steps else 0.0,
                       train_seconds / args.time_budget if args.time_budget else 0.0)
        t0 = time.perf_counter()
        for group in optimiser.param_groups:
            group["lr"] = learning_rate(args, fraction, step)
        rays = torch.randint(origins.shape[0], (rays_per_step,), generator=batches)
        local = rays_per_step // world
        mine = slice(rank * local, (rank + 1) * local)
        offset = step * groups + rank * local_groups
        if is_grid:
            if args.pixel_footprint:  # the field as the training cameras see the scene's centre
                footprint.update_occupancy(occupancy, field, ops, step, config["distance"])
            else:
                grid.update_occupancy(occupancy, field, ops, step)
            # With --random-background, the global batch's colours, as the rays.
            colour_bg = None if alphas is None else \
                recipe.backgrounds(args.seed, step, rays.shape[0])[mine]
            rays = rays[mine]
            if recipe.active(args):
                ray_directions = directions[rays]
                if args.pixel_footprint or args.pixel_jitter:  # a random point of each pixel
                    ray_directions = recipe.jittered_directions(
                        directions, rays, *train["images"].shape[1:3],
                        recipe.pixel_offsets(args.seed, step, rays_per_step)[mine])
                loss, samples = recipe.train_step(
                    model, field, ops, optimiser, occupancy.occupancy, origins[rays],
                    ray_directions, colours[rays], near, far, args, seed=args.seed + 1,
                    offset=offset, groups=local_groups,
                    alphas=None if alphas is None else alphas[rays], background=colour_bg)
            else:
                loss, samples = grid.train_step(model, field, ops, optimiser, occupancy.occupancy,
                                                origins[rays], directions[rays], colours[rays],
                                                near, far, seed=args.seed + 1, offset=offset,
                                                groups=local_groups,
                                                **({"views": ray_views[rays], "poses": poses}
                                                   if per_photo else {}))
        else:
            ones = torch.ones(rays_per_step)
            coarse = ops.stratified_depths(near * ones, far * ones, args.coarse, jitter=True,
                                           seed=args.seed, offset=step)
            rays, coarse = rays[mine], coarse[mine].contiguous()
            loss = nerf.train_step(model, ops, optimiser, origins[rays], directions[rays],
                                   colours[rays], coarse, near, far, args.fine, seed=args.seed + 1,
                                   offset=offset, groups=local_groups, coarse_field=field,
                                   background=background)
            samples = local * (args.coarse + args.fine)
        step += 1
        if live is not None:  # a frame between steps, inside the timed step
            live.step(step)
        # The mean loss and the samples over all processes, and whether the first one says stop.
        done = (args.steps and step >= args.steps) or \
            (args.time_budget and train_seconds + time.perf_counter() - t0 >= args.time_budget)
        # The loss stays on the device until it is shown, shared or the run
        # ends: then the host reads the losses since the last time in one go.
        losses.append(loss.detach().reshape(1))
        shown = progress.due()
        read = shown or distributed or live is not None or bool(done)
        report = torch.tensor([0.0, float(samples), float(bool(done) and lead)], dtype=torch.float64)
        if read:
            values = torch.cat(losses).tolist()
            losses.clear()
            report[0] = values[-1] / world
        if distributed:
            dist.all_reduce(report)
        train_seconds += time.perf_counter() - t0
        mse, total_samples = report[0].item(), int(report[1].item())
        history["step"].append(step)
        history["seconds"].append(train_seconds)
        if read:
            history["loss"] += values[:-1] + [mse]
        history["rays"].append(rays_per_step)
        history["samples"].append(total_samples)
        progress.update(step, train_seconds, mse if shown else None, rays_per_step, total_samples)
        if live is not None:
            live.progress(step, mse, history["eval"][-1]["psnr"] if history["eval"] else None)
        if report[2].item() > 0:
            break
        if is_grid:  # the next step's rays, for about --sample-budget samples
            rays_per_step = next_batch(rays_per_step, total_samples, args.sample_budget, groups)
    progress.close()
    if live is not None:
        history["viewer"] = live.stats()
        live.serve()  # the final field, while the results are written

    if lead:
        field.eval()
        t0 = time.perf_counter()
        per_view, ssim, images = evaluate(field, occupancy, test)
        eval_seconds = time.perf_counter() - t0
        history["eval"].append({"step": step, "seconds": train_seconds,
                                "psnr": metrics.psnr(sum(10 ** (-p / 10) for p in per_view) / len(per_view))})
        history["held_out_psnr"] = per_view
        history["held_out_ssim"] = ssim
        history["data_seconds"] = data_seconds
        history["loadavg"] = os.getloadavg()  # what else ran on the machine meanwhile
        history["total_seconds"] = time.perf_counter() - start
        extra = {}
        if poses is not None:
            extra["refined_poses"] = poses.corrected(train["poses"]).tolist()
            history["pose_corrections"] = {"rotation": poses.rotation.tolist(),
                                           "translation": poses.translation.tolist()}
        if args.appearance > 0:
            t1 = time.perf_counter()
            fit = refine.psnr_fit_left(field, occupancy, test, test["near"], test["far"])
            history["held_out_psnr_fit_left"] = fit
            print("held-out PSNR per view, appearance fitted on the left half, right half "
                  "scored: " + ", ".join(f"{p:.2f}" for p in fit)
                  + f" dB ({time.perf_counter() - t1:.1f} s)")
        models.save_checkpoint(out_dir / "checkpoint.pt", field, occupancy, config, step,
                               views=models.checkpoint_views(train, test, data_location(args)),
                               extra=extra)
        scale = max(1, args.png_scale)
        for i, (image, truth) in enumerate(zip(images, test["images"])):
            pair = torch.cat([image, truth], 1)
            scene.write_png(out_dir / f"held_out_{i}.png",
                            pair.repeat_interleave(scale, 0).repeat_interleave(scale, 1))
        (out_dir / "history.json").write_text(json.dumps(history))
        plot_curves(out_dir / "curves.png", history)
        samples = sum(history["samples"])
        print(f"{step} steps in {train_seconds:.1f} s of training "
              f"({1000 * train_seconds / max(step, 1):.0f} ms per step, "
              f"{samples / max(train_seconds, 1e-9) / 1e6:.2f} M samples/s), "
              f"final loss {history['loss'][-1]:.3e}")
        print("held-out SSIM per view: " + ", ".join(f"{s:.4f}" for s in ssim)
              + f" (mean {sum(ssim) / len(ssim):.4f})")
        print("held-out PSNR per view: " + ", ".join(f"{p:.2f}" for p in per_view)
              + f" dB (min {min(per_view):.2f}), rendered in {eval_seconds:.1f} s")
        video = ""
        if args.video:
            write_video(args.video, field, occupancy, config, args)
            video = f", {args.video}"
        print(f"total {history['total_seconds']:.1f} s (load average at the end "
              + ", ".join(f"{x:.1f}" for x in history["loadavg"]) + f"); wrote {out_dir}/checkpoint.pt, history.json, "
              f"curves.png, held_out_*.png (left: trained field, right: reference){video}")
    if distributed:
        # Every process waits for the lead's evaluation, so that they all
        # tear the process group down together (a process leaving early can
        # abort in gloo's teardown).
        dist.barrier()
        dist.destroy_process_group()
    if live is not None:
        if not args.viewer_exit:
            print(f"training done; the viewer on {live.url} goes on showing the final field "
                  f"(Ctrl-C stops it)", flush=True)
            viewer.serve_until_interrupted(live)
        else:
            live.stop()


if __name__ == "__main__":
    entry()
