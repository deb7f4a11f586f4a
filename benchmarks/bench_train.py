"""Time one training step of examples/train.py's radiance field on lumivox
against the same model in plain PyTorch eager, and (with --curves) the
held-out PSNR each reaches against wall time.

A step is what the training loop does for one batch: the coarse pass
(network and compositing, no gradient), fine depths from its weights, the
fine pass forward and backward through encoding, network, compositing and
loss, and Adam's update.  "fine pass" times only the part with gradients
(forward, backward and Adam on fixed depths).  Both engines get the same
rays, depths and starting weights; their losses and gradients are checked
to agree before anything is timed.  Medians of --repeats runs, the engines
taking turns, at 1 and 2 threads, in one process.  Writes
benchmarks/results/train.{json,png}.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import torch

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
import nerf  # noqa: E402
import scene  # noqa: E402
import views  # noqa: E402


def batch(args):
    """A batch of rays from cameras around the scene, their colours and jittered coarse depths."""
    poses = [scene.pose(c) for c in scene.sphere_positions(8)]
    o, d = views.camera_rays(scene.intrinsics(64, 64), 64, 64, poses)
    pick = torch.randperm(o.shape[0], generator=torch.Generator().manual_seed(0))[:args.batch]
    o, d = o[pick].contiguous(), d[pick].contiguous()
    colours = scene.render_scene(o.double(), d.double(), 128).float()
    n = args.batch
    coarse = nerf.TorchOps.stratified_depths(torch.full((n,), scene.NEAR), torch.full((n,), scene.FAR),
                                             args.coarse, jitter=True, seed=1)
    return o, d, colours, coarse


def make(engine, args):
    field_cls, ops = nerf.ENGINES[engine]
    field = field_cls(args.frequencies, args.hidden, args.layers, seed=0)
    return field, ops, torch.optim.Adam(field.parameters(), lr=1e-3)


def step_functions(engine, args, data):
    """The two timed parts for one engine, as closures."""
    o, d, colours, coarse = data
    field, ops, opt = make(engine, args)

    def full():
        return nerf.train_step(field, ops, opt, o, d, colours, coarse, scene.NEAR, scene.FAR, args.fine)

    # The fine pass alone, on the depths one coarse pass gives.
    with torch.no_grad():
        depths = nerf.fine_depths(field, ops, o, d, coarse, scene.NEAR, scene.FAR, args.fine)
    near = torch.full((args.batch,), scene.NEAR)
    far = torch.full((args.batch,), scene.FAR)
    deltas = nerf.interval_lengths(depths, near, far)

    def fine_pass():
        sigma, rgb = nerf.shade(field, o, d, depths)
        colour = ops.composite(sigma, rgb, deltas, depths)[0]
        loss = ops.rendering_loss(colour, colours)
        opt.zero_grad(set_to_none=True)
        loss.backward()
        opt.step()

    return {"step": full, "fine pass": fine_pass}


def time_engines(args, data):
    """Median ms per part and engine.  The engines take turns within every
    repeat, so both see the same background load."""
    fns = {engine: step_functions(engine, args, data) for engine in ("lumivox", "torch")}
    times = {engine: {part: [] for part in parts} for engine, parts in fns.items()}
    for engine, parts in fns.items():
        for fn in parts.values():
            for _ in range(args.warmup):
                fn()
    for r in range(args.repeats):
        order = ("lumivox", "torch") if r % 2 == 0 else ("torch", "lumivox")
        for part in ("step", "fine pass"):
            for engine in order:
                t0 = time.perf_counter()
                fns[engine][part]()
                times[engine][part].append(time.perf_counter() - t0)
    return {engine: {part: 1000 * statistics.median(t) for part, t in parts.items()}
            for engine, parts in times.items()}


def check_agree(args, data):
    """Same weights, rays and depths: the same loss and gradients.  (The two
    engines draw their fine depths from different generators, so both get
    the depths one of them drew.)"""
    o, d, colours, coarse = data
    field, ops, _ = make("torch", args)
    depths = nerf.fine_depths(field, ops, o, d, coarse, scene.NEAR, scene.FAR, args.fine)
    n = depths.shape[0]
    deltas = nerf.interval_lengths(depths, torch.full((n,), scene.NEAR), torch.full((n,), scene.FAR))
    losses, grads = {}, {}
    for engine in ("lumivox", "torch"):
        field, ops, _ = make(engine, args)
        sigma, rgb = nerf.shade(field, o, d, depths)
        loss = ops.rendering_loss(ops.composite(sigma, rgb, deltas, depths)[0], colours)
        loss.backward()
        losses[engine] = loss.item()
        grads[engine] = [p.grad for p in field.parameters()]
    assert abs(losses["lumivox"] - losses["torch"]) <= 1e-4 * losses["torch"], losses
    # Each layer: lumivox's [K + 1, N] against nn.Linear's weight and bias.
    for mat, (weight, bias) in zip(grads["lumivox"], zip(grads["torch"][::2], grads["torch"][1::2])):
        ref = torch.cat([weight.T, bias[None]], 0)
        torch.testing.assert_close(mat, ref, rtol=1e-3, atol=1e-3 * ref.abs().max().item())
    return losses


def curves(args):
    """Held-out PSNR against seconds of the default training run, per engine.
    Both train at the same time with one thread each, so that whatever else
    runs on the machine slows both alike."""
    procs, out = {}, {}
    for engine in ("lumivox", "torch"):
        folder = Path(args.curve_dir) / engine
        cmd = [sys.executable, str(ROOT / "examples" / "train.py"), "--engine", engine,
               "--time-budget", str(args.curve_seconds), "--threads", "1", "--out-dir", str(folder),
               "--no-progress"]
        print(" ".join(cmd), flush=True)
        procs[engine] = (folder, subprocess.Popen(cmd))
    for engine, (folder, proc) in procs.items():
        if proc.wait() != 0:
            raise SystemExit(f"training with --engine {engine} failed")
        history = json.loads((folder / "history.json").read_text())
        out[engine] = {"eval": history["eval"], "held_out_psnr": history["held_out_psnr"],
                       "steps": history["step"][-1], "seconds": history["seconds"][-1],
                       "threads": 1}
    return out


def plot(path, results):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = 2 if "curves" in results else 1
    fig, axes = plt.subplots(1, panels, figsize=(5.5 * panels, 4), squeeze=False)
    ax = axes[0, 0]
    labels, width = [], 0.38
    rows = results["steps"]
    for i, row in enumerate(rows):
        labels.append(f"{row['part']}\n{row['threads']} thread(s)")
        ax.bar(i - width / 2, row["lumivox_ms"], width, color="tab:blue",
               label="lumivox" if i == 0 else None)
        ax.bar(i + width / 2, row["torch_ms"], width, color="tab:gray",
               label="PyTorch eager" if i == 0 else None)
        ax.text(i, max(row["lumivox_ms"], row["torch_ms"]), f"{row['ratio']:.2f}x",
                ha="center", va="bottom", fontsize=8)
    ax.set_xticks(range(len(rows)), labels, fontsize=8)
    ax.set_ylabel("ms (median)")
    ax.set_title(f"training step, {results['config']['batch']} rays")
    ax.legend()
    if panels == 2:
        ax = axes[0, 1]
        for engine, colour in (("lumivox", "tab:blue"), ("torch", "tab:gray")):
            ev = results["curves"][engine]["eval"]
            ax.plot([e["seconds"] for e in ev], [e["psnr"] for e in ev], "o-", color=colour,
                    label="lumivox" if engine == "lumivox" else "PyTorch eager")
        ax.set_xlabel("training seconds")
        ax.set_ylabel("held-out PSNR (dB)")
        ax.set_title("default run, both at once, 1 thread each")
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--batch", type=int, default=512)
    p.add_argument("--coarse", type=int, default=24)
    p.add_argument("--fine", type=int, default=24)
    p.add_argument("--frequencies", type=int, default=6)
    p.add_argument("--hidden", type=int, default=128)
    p.add_argument("--layers", type=int, default=3)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--repeats", type=int, default=7)
    p.add_argument("--curves", action="store_true", help="also run train.py per engine (slow)")
    p.add_argument("--curve-seconds", type=float, default=150.0)
    p.add_argument("--reuse-curves", action="store_true",
                   help="keep the curves of the results file being replaced")
    p.add_argument("--curve-dir", default="/tmp/lumivox_bench_train")
    p.add_argument("--out", default=str(ROOT / "benchmarks" / "results" / "train"))
    args = p.parse_args()

    data = batch(args)
    losses = check_agree(args, data)
    print(f"first loss: lumivox {losses['lumivox']:.6e}, torch {losses['torch']:.6e}")
    rows = []
    for threads in args.threads:
        torch.set_num_threads(threads)
        ms = time_engines(args, data)
        for part in ("step", "fine pass"):
            row = {"part": part, "threads": threads, "lumivox_ms": ms["lumivox"][part],
                   "torch_ms": ms["torch"][part]}
            row["ratio"] = row["torch_ms"] / row["lumivox_ms"]
            rows.append(row)
            print(f"{part:<10} {threads} thread(s): lumivox {row['lumivox_ms']:8.1f} ms, "
                  f"torch {row['torch_ms']:8.1f} ms, ratio {row['ratio']:.2f}", flush=True)
    results = {"config": {k: v for k, v in vars(args).items() if k not in ("out", "curve_dir")},
               "loadavg_before": os.getloadavg(), "steps": rows}
    if args.curves:
        results["curves"] = curves(args)
    elif args.reuse_curves and Path(args.out + ".json").exists():
        previous = json.loads(Path(args.out + ".json").read_text())
        if "curves" in previous:
            results["curves"] = previous["curves"]
            results["curves_from_earlier_run"] = True
    results["loadavg_after"] = os.getloadavg()
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out + ".json").write_text(json.dumps(results, indent=1))
    plot(args.out + ".png", results)
    print(f"wrote {args.out}.json and {args.out}.png")


if __name__ == "__main__":
    main()
