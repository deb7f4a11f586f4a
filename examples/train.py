"""Fit a radiance field to posed views and render held-out views.

By default the views are the analytic soft-sphere scene (examples/scene.py)
rendered densely in float64 from cameras spread over a sphere, with a few
held-out views from other positions; `--data FOLDER` reads a folder in the
common transforms.json layout instead.  Every step on the rendering path
(depths, encoding, network, compositing, fine depths, loss) runs on
lumivox_autograd; PyTorch holds the poses, the optimiser and the data.
`--engine torch` trains the same model in plain PyTorch eager for comparison.

One process:      python examples/train.py
Several:          torchrun --standalone --nproc_per_node=2 examples/train.py
Render a pose:    python examples/train.py --render train_out/checkpoint.pt --camera 2 1 3

Under torchrun each process takes its share of every global batch of rays
and DistributedDataParallel averages the gradients (gloo on CPU, NCCL on
GPUs).  Outputs (in --out-dir, written by the first process): the
checkpoint, history.json, a PNG of each held-out view beside its reference,
and curves.png, the training loss and held-out PSNR against step and seconds.
"""
import argparse
import json
import math
import os
import sys
import time
from pathlib import Path

import torch
import torch.distributed as dist
from torch.nn.parallel import DistributedDataParallel

sys.path.insert(0, str(Path(__file__).resolve().parent))
import nerf  # noqa: E402
import scene  # noqa: E402
import views  # noqa: E402


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    data = p.add_argument_group("data")
    data.add_argument("--data", help="folder with transforms_train.json/transforms_test.json "
                      "(or one transforms.json, every 8th frame held out)")
    data.add_argument("--downscale", type=int, default=1, help="shrink loaded images by this factor")
    data.add_argument("--near", type=float, help="near depth (default: the scene's, or 2 for --data)")
    data.add_argument("--far", type=float, help="far depth (default: the scene's, or 6 for --data)")
    data.add_argument("--views", type=int, default=24, help="training views of the analytic scene")
    data.add_argument("--test-views", type=int, default=4, help="held-out views of the analytic scene")
    data.add_argument("--height", type=int, default=64)
    data.add_argument("--width", type=int, default=64)
    data.add_argument("--reference-samples", type=int, default=64,
                      help="depths per ray of the float64 reference rendering (64 is within 89 dB "
                      "of a 2048-depth one)")
    model = p.add_argument_group("model")
    model.add_argument("--engine", choices=sorted(nerf.ENGINES), default="lumivox")
    model.add_argument("--frequencies", type=int, default=6)
    model.add_argument("--hidden", type=int, default=128, help="width of the hidden layers")
    model.add_argument("--layers", type=int, default=3, help="hidden layers")
    model.add_argument("--coarse", type=int, default=24, help="jittered depths per ray")
    model.add_argument("--fine", type=int, default=24, help="depths drawn from the coarse weights")
    train = p.add_argument_group("training")
    train.add_argument("--batch", type=int, default=512, help="rays per step, over all processes")
    train.add_argument("--steps", type=int, default=0, help="stop after this many steps (0: no limit)")
    train.add_argument("--time-budget", type=float, default=150.0,
                       help="stop after this many seconds of training (0: no limit)")
    train.add_argument("--lr", type=float, default=5e-3)
    train.add_argument("--lr-end", type=float, default=5e-4,
                       help="learning rate at the end (exponential decay)")
    train.add_argument("--seed", type=int, default=0)
    train.add_argument("--ray-groups", type=int, default=8,
                       help="runs of each batch with random streams of their own (a multiple of "
                       "the process count): the same draws on any number of processes")
    train.add_argument("--threads", type=int, default=0, help="torch threads (0: leave as is)")
    train.add_argument("--eval-every", type=float, default=30.0,
                       help="seconds of training between held-out PSNR checks")
    train.add_argument("--eval-pixels", type=int, default=1024,
                       help="held-out pixels of each check (the final check uses all)")
    out = p.add_argument_group("output")
    out.add_argument("--out-dir", default="train_out")
    out.add_argument("--png-scale", type=int, default=2, help="pixel size in the PNGs")
    out.add_argument("--no-progress", action="store_true", help="no progress bar")
    out.add_argument("--render", metavar="CHECKPOINT", help="render one pose from a checkpoint and exit")
    out.add_argument("--camera", type=float, nargs=3, default=[2.0, 1.5, 2.7],
                     help="camera position for --render, looking at the origin")
    out.add_argument("--output", default="render_trained.png", help="PNG written by --render")
    args = p.parse_args(argv)
    if args.steps <= 0 and args.time_budget <= 0:
        p.error("give --steps or --time-budget")
    return args


def load_data(args):
    """Training and held-out views."""
    if args.data is None:
        train, test = views.synthetic_views(args.views, args.test_views, args.height, args.width,
                                            args.reference_samples)
        train["synthetic"] = test["synthetic"] = True
        return train, test
    folder = Path(args.data)
    kw = {"downscale": args.downscale}
    kw.update({k: getattr(args, k) for k in ("near", "far") if getattr(args, k) is not None})
    if (folder / "transforms_train.json").exists():
        train = views.load_transforms(folder, "transforms_train.json", **kw)
        test = views.load_transforms(folder, "transforms_test.json", **kw)
    else:
        every = views.load_transforms(folder, "transforms.json", **kw)
        held = torch.arange(every["images"].shape[0]) % 8 == 0
        train, test = dict(every), dict(every)
        for key in ("images", "poses"):
            train[key], test[key] = every[key][~held], every[key][held]
    train["synthetic"] = test["synthetic"] = False
    return train, test


def rays_of(data):
    """All rays of a set of views and their colours, float32: [R, 3] each."""
    v, h, w, _ = data["images"].shape
    origins, directions = views.camera_rays(data["intrinsics"], h, w, data["poses"])
    return origins, directions, data["images"].reshape(-1, 3)


def evaluate(field, ops, test, args, pixels=None):
    """Held-out rendering: per-view PSNR, or the PSNR of a fixed subset of pixels."""
    origins, directions, colours = test["rays"]
    if pixels is not None:
        image = nerf.render_image(field, ops, origins[pixels], directions[pixels], test["near"],
                                  test["far"], args.coarse, args.fine)
        return scene.psnr(((image - colours[pixels]) ** 2).mean()), None
    image = nerf.render_image(field, ops, origins, directions, test["near"], test["far"],
                              args.coarse, args.fine)
    images = image.reshape(test["images"].shape)
    per_view = [scene.psnr(((a - b) ** 2).mean()) for a, b in zip(images, test["images"])]
    return per_view, images


def save_checkpoint(path, field, args, data, step):
    h, w = data["images"].shape[1:3]
    torch.save({"engine": args.engine, "frequencies": args.frequencies, "hidden": args.hidden,
                "layers": args.layers, "coarse": args.coarse, "fine": args.fine,
                "near": data["near"], "far": data["far"], "intrinsics": data["intrinsics"],
                "height": h, "width": w, "synthetic": data["synthetic"], "step": step,
                "reference_samples": args.reference_samples,
                "state_dict": field.state_dict()}, path)


def load_field(path):
    ckpt = torch.load(path, map_location="cpu", weights_only=True)
    field_cls, ops = nerf.ENGINES[ckpt["engine"]]
    field = field_cls(ckpt["frequencies"], ckpt["hidden"], ckpt["layers"])
    field.load_state_dict(ckpt["state_dict"])
    field.eval()
    return field, ops, ckpt


def render_pose(args):
    """--render: one view from a checkpoint, at a camera looking at the origin."""
    field, ops, ckpt = load_field(args.render)
    h, w = ckpt["height"], ckpt["width"]
    c2w = scene.pose(torch.tensor(args.camera, dtype=torch.float64))
    origins, directions = views.camera_rays(ckpt["intrinsics"], h, w, [c2w])
    t0 = time.perf_counter()
    image = nerf.render_image(field, ops, origins, directions, ckpt["near"], ckpt["far"],
                              ckpt["coarse"], ckpt["fine"]).reshape(h, w, 3)
    seconds = time.perf_counter() - t0
    shown = image
    if ckpt["synthetic"]:
        truth = scene.render_scene(origins.double(), directions.double(),
                                   ckpt["reference_samples"]).float().reshape(h, w, 3)
        shown = torch.cat([image, truth], 1)
        print(f"PSNR against the analytic scene: {scene.psnr(((image - truth) ** 2).mean()):.2f} dB")
    scale = max(1, args.png_scale)
    scene.write_png(args.output, shown.repeat_interleave(scale, 0).repeat_interleave(scale, 1))
    print(f"rendered {h}x{w} from {list(args.camera)} in {seconds:.2f} s; wrote {args.output}"
          + (" (left: trained field, right: analytic scene)" if ckpt["synthetic"] else ""))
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
    fig.suptitle(f"{history['engine']}: {history['processes']} process(es), "
                 f"{history['threads']} thread(s) each")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def main(argv=None):
    args = parse_args(argv)
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    if args.render:
        render_pose(args)
        return

    distributed = int(os.environ.get("WORLD_SIZE", "1")) > 1
    if distributed:
        dist.init_process_group("gloo")  # "nccl" where each process has a GPU
    rank = dist.get_rank() if distributed else 0
    world = dist.get_world_size() if distributed else 1
    groups = args.ray_groups
    if groups % world or args.batch % groups:
        raise SystemExit(f"--ray-groups {groups} must be a multiple of the {world} processes "
                         f"and divide --batch {args.batch}")
    local, local_groups = args.batch // world, groups // world
    lead = rank == 0
    out_dir = Path(args.out_dir)
    if lead:
        out_dir.mkdir(parents=True, exist_ok=True)

    start = time.perf_counter()
    train, test = load_data(args)
    train["rays"], test["rays"] = rays_of(train), rays_of(test)
    origins, directions, colours = train["rays"]
    near, far = train["near"], train["far"]
    data_seconds = time.perf_counter() - start
    if lead:
        v, h, w, _ = train["images"].shape
        print(f"{v} training views and {test['images'].shape[0]} held-out views of {h}x{w} "
              f"made in {data_seconds:.1f} s; {args.engine}, {world} process(es) x "
              f"{torch.get_num_threads()} thread(s), {args.batch} rays per step "
              f"({args.coarse} + {args.fine} depths each)", flush=True)

    field_cls, ops = nerf.ENGINES[args.engine]
    field = field_cls(args.frequencies, args.hidden, args.layers, seed=args.seed)
    model = DistributedDataParallel(field, broadcast_buffers=False) if distributed else field
    optimiser = torch.optim.Adam(field.parameters(), lr=args.lr)
    # Every process draws the same global batch and keeps its own slice.
    batches = torch.Generator().manual_seed(args.seed)
    eval_pixels = torch.randperm(test["rays"][0].shape[0], generator=torch.Generator().manual_seed(1))
    eval_pixels = eval_pixels[:args.eval_pixels]

    history = {"engine": args.engine, "processes": world, "threads": torch.get_num_threads(),
               "args": vars(args), "step": [], "seconds": [], "loss": [], "eval": []}
    bar = None
    if lead and not args.no_progress:
        from tqdm import tqdm

        bar = tqdm(total=args.steps or None, unit="step", dynamic_ncols=True)
    train_seconds, next_eval, step = 0.0, 0.0, 0
    ones = torch.ones(args.batch)
    while True:
        if lead and train_seconds >= next_eval:
            field.eval()
            psnr, _ = evaluate(field, ops, test, args, eval_pixels)
            field.train()
            history["eval"].append({"step": step, "seconds": train_seconds, "psnr": psnr})
            next_eval = train_seconds + args.eval_every
            save_checkpoint(out_dir / "checkpoint.pt", field, args, train, step)
        progress = max(step / args.steps if args.steps else 0.0,
                       train_seconds / args.time_budget if args.time_budget else 0.0)
        t0 = time.perf_counter()
        for group in optimiser.param_groups:
            group["lr"] = args.lr * (args.lr_end / args.lr) ** min(progress, 1.0)
        rays = torch.randint(origins.shape[0], (args.batch,), generator=batches)
        coarse = ops.stratified_depths(near * ones, far * ones, args.coarse, jitter=True,
                                       seed=args.seed, offset=step)
        mine = slice(rank * local, (rank + 1) * local)
        rays, coarse = rays[mine], coarse[mine].contiguous()
        loss = nerf.train_step(model, ops, optimiser, origins[rays], directions[rays], colours[rays],
                               coarse, near, far, args.fine, seed=args.seed + 1,
                               offset=step * groups + rank * local_groups, groups=local_groups,
                               coarse_field=field)
        step += 1
        # The mean loss over all processes, and whether the first one says stop.
        done = (args.steps and step >= args.steps) or \
            (args.time_budget and train_seconds + time.perf_counter() - t0 >= args.time_budget)
        report = torch.tensor([loss.item() / world, float(bool(done) and lead)], dtype=torch.float64)
        if distributed:
            dist.all_reduce(report)
        train_seconds += time.perf_counter() - t0
        mse = report[0].item()
        history["step"].append(step)
        history["seconds"].append(train_seconds)
        history["loss"].append(mse)
        if bar is not None:
            bar.update(1)
            bar.set_postfix(loss=f"{mse:.2e}", psnr=f"{scene.psnr(mse):.1f}")
        if report[1].item() > 0:
            break
    if bar is not None:
        bar.close()

    if lead:
        field.eval()
        t0 = time.perf_counter()
        per_view, images = evaluate(field, ops, test, args)
        eval_seconds = time.perf_counter() - t0
        history["eval"].append({"step": step, "seconds": train_seconds,
                                "psnr": scene.psnr(sum(10 ** (-p / 10) for p in per_view) / len(per_view))})
        history["held_out_psnr"] = per_view
        history["data_seconds"] = data_seconds
        history["loadavg"] = os.getloadavg()  # what else ran on the machine meanwhile
        history["total_seconds"] = time.perf_counter() - start
        save_checkpoint(out_dir / "checkpoint.pt", field, args, train, step)
        scale = max(1, args.png_scale)
        for i, (image, truth) in enumerate(zip(images, test["images"])):
            pair = torch.cat([image, truth], 1)
            scene.write_png(out_dir / f"held_out_{i}.png",
                            pair.repeat_interleave(scale, 0).repeat_interleave(scale, 1))
        (out_dir / "history.json").write_text(json.dumps(history))
        plot_curves(out_dir / "curves.png", history)
        print(f"{step} steps in {train_seconds:.1f} s of training "
              f"({1000 * train_seconds / max(step, 1):.0f} ms per step), final loss {history['loss'][-1]:.3e}")
        print("held-out PSNR per view: " + ", ".join(f"{p:.2f}" for p in per_view)
              + f" dB (min {min(per_view):.2f}), rendered in {eval_seconds:.1f} s")
        print(f"total {history['total_seconds']:.1f} s (load average at the end "
              + ", ".join(f"{x:.1f}" for x in history["loadavg"]) + f"); wrote {out_dir}/checkpoint.pt, history.json, "
              f"curves.png, held_out_*.png (left: trained field, right: reference)")
    if distributed:
        # Every process waits for the lead's evaluation, so that they all
        # tear the process group down together (a process leaving early can
        # abort in gloo's teardown).
        dist.barrier()
        dist.destroy_process_group()


if __name__ == "__main__":
    main()
