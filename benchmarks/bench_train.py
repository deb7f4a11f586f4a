"""Time one training step of lumivox-train's hash-grid field on lumivox
against the same field in plain PyTorch, and (with --curves) the held-out
PSNR that the grid field on lumivox, the grid field in plain PyTorch and the
dense field reach against wall time on the detailed scene.

A step is what the training loop does for one batch of rays: marching
through the occupancy grid (jittered), the gradient-free density pass and
early termination, the field's forward and backward on the samples left
(hash grid, density network, spherical harmonics, colour network;
lumivox reuses the gradient-free pass's encoding and density layers of
those samples and runs only their backward, plain PyTorch evaluates them
again), packed compositing, the loss and Adam's update.  Both engines get the same
rays, the same occupancy grid (the cells of the detailed scene that hold
part of an object) and the same starting weights; before anything is timed
they march the same samples unjittered and give the same loss and gradients
on them.  Samples per second counts the samples trained on (after early
termination) through the whole step.  Medians of --repeats runs, the
engines taking turns, at 1 and 2 threads, in one process.  Writes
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
from lumivox_app.data import scene_detail, views  # noqa: E402
from lumivox_app.field import grid  # noqa: E402


def batch(args):
    """Rays of the detailed scene's training views with their colours, and
    the occupancy grid of its objects."""
    folder = scene_detail.ensure()
    data = views.load_transforms(folder, "transforms_train.json")
    h, w = data["images"].shape[1:3]
    o, d = views.camera_rays(data["intrinsics"], h, w, data["poses"])
    pick = torch.randperm(o.shape[0], generator=torch.Generator().manual_seed(0))[:args.rays]
    colours = data["images"].reshape(-1, 3)[pick].contiguous()
    config = grid.default_config(finest_resolution=args.finest)
    config.update(log2_table=args.log2_table, occupancy_resolution=args.occupancy_resolution)
    occupancy = scene_detail.occupancy(args.occupancy_resolution)
    return o[pick].contiguous(), d[pick].contiguous(), colours, data["near"], data["far"], occupancy, config


def make(engine, config):
    field = grid.GridField(config, seed=0)
    optimiser = torch.optim.Adam(field.parameters(), lr=1e-2, betas=(0.9, 0.99), eps=1e-15,
                                 fused=True)
    return field, grid.make_ops(engine), optimiser


def check_agree(data):
    """Same weights, rays and samples: the same marching, loss and gradients."""
    o, d, colours, near, far, occupancy, config = data
    n = o.shape[0]
    nf = torch.full((n,), float(near)), torch.full((n,), float(far))
    losses, grads, marched = {}, {}, {}
    for engine in ("lumivox", "torch"):
        field, ops, _ = make(engine, config)
        marched[engine] = grid.march(field, ops, occupancy, o, d, *nf)
    for a, b in zip(marched["lumivox"], marched["torch"]):
        assert a.shape == b.shape, (a.shape, b.shape)
    torch.testing.assert_close(marched["lumivox"][0], marched["torch"][0], rtol=0, atol=0)
    for engine in ("lumivox", "torch"):
        field, ops, _ = make(engine, config)
        # The lumivox engine reuses its own gradient-free pass; plain PyTorch
        # evaluates the samples afresh.
        samples = marched["lumivox"] if engine == "lumivox" else tuple(marched["lumivox"])
        colour = grid.render_rays(field, field, ops, o, d, samples)
        loss = ops.rendering_loss(colour, colours)
        loss.backward()
        losses[engine] = loss.item()
        grads[engine] = [p.grad for p in field.parameters()]
    assert abs(losses["lumivox"] - losses["torch"]) <= 1e-5 * losses["torch"], losses
    for a, b in zip(grads["lumivox"], grads["torch"]):
        torch.testing.assert_close(a, b, rtol=1e-3, atol=1e-4 * b.abs().max().item())
    # What a sparse all-reduce of the table's gradient would send: the
    # entries this batch touches, per level.
    touched = (grads["lumivox"][0] != 0).any(-1).float().mean(1)
    return losses, int(marched["lumivox"][1].numel()), touched.tolist()


def time_engines(args, data):
    """Median ms per step and samples per step, per engine.  The engines take
    turns within every repeat, so both see the same background load."""
    o, d, colours, near, far, occupancy, config = data
    n = o.shape[0]
    nf = torch.full((n,), float(near)), torch.full((n,), float(far))
    state = {engine: make(engine, config) for engine in ("lumivox", "torch")}
    times = {engine: [] for engine in state}
    samples = {engine: [] for engine in state}

    def step(engine, k):
        field, ops, opt = state[engine]
        return grid.train_step(field, field, ops, opt, occupancy, o, d, colours, *nf, seed=1,
                               offset=k)[1]

    for engine in state:
        for k in range(args.warmup):
            step(engine, k)
    for r in range(args.repeats):
        for engine in (("lumivox", "torch") if r % 2 == 0 else ("torch", "lumivox")):
            t0 = time.perf_counter()
            samples[engine].append(step(engine, args.warmup + r))
            times[engine].append(time.perf_counter() - t0)
    return {engine: {"ms": 1000 * statistics.median(times[engine]),
                     "samples": statistics.median(samples[engine])} for engine in state}


def curves(args):
    """Held-out PSNR against seconds on the detailed scene: the grid field on
    lumivox, the same field in plain PyTorch, and the dense field on lumivox,
    all three training at once with one thread each, so that whatever else
    runs on the machine slows them alike."""
    runs = {"grid, lumivox": ["--model", "grid", "--engine", "lumivox"],
            "grid, PyTorch": ["--model", "grid", "--engine", "torch"],
            "dense, lumivox": ["--model", "dense", "--engine", "lumivox"]}
    procs, out = {}, {}
    scene_detail.ensure()
    for name, extra in runs.items():
        folder = Path(args.curve_dir) / name.replace(", ", "_").replace("PyTorch", "torch")
        cmd = [sys.executable, "-m", "lumivox_app.training.train", *extra,
               "--time-budget", str(args.curve_seconds), "--threads", "1", "--out-dir", str(folder),
               "--eval-every", "20", "--no-progress"]
        print(" ".join(cmd), flush=True)
        folder.parent.mkdir(parents=True, exist_ok=True)
        log = open(folder.with_suffix(".log"), "w")
        procs[name] = (folder, subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT), log)
    for name, (folder, proc, log) in procs.items():
        if proc.wait() != 0:
            raise SystemExit(f"training {name} failed; see {log.name}")
        log.close()
        history = json.loads((folder / "history.json").read_text())
        out[name] = {"eval": history["eval"], "held_out_psnr": history["held_out_psnr"],
                     "held_out_ssim": history["held_out_ssim"], "steps": history["step"][-1],
                     "seconds": history["seconds"][-1], "samples": sum(history["samples"]),
                     "threads": 1}
        p = history["held_out_psnr"]
        print(f"{name}: {out[name]['steps']} steps, held-out PSNR mean {sum(p) / len(p):.2f} dB "
              f"(min {min(p):.2f})", flush=True)
    return out


def plot(path, results):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = 2 if "curves" in results else 1
    fig, axes = plt.subplots(1, panels, figsize=(5.5 * panels, 4), squeeze=False)
    ax = axes[0, 0]
    rows, width = results["steps"], 0.38
    for i, row in enumerate(rows):
        ax.bar(i - width / 2, row["lumivox_msamples_per_s"], width, color="tab:blue",
               label="lumivox" if i == 0 else None)
        ax.bar(i + width / 2, row["torch_msamples_per_s"], width, color="tab:gray",
               label="PyTorch eager" if i == 0 else None)
        ax.text(i, row["lumivox_msamples_per_s"], f"{row['ratio']:.1f}x", ha="center",
                va="bottom", fontsize=8)
    ax.set_xticks(range(len(rows)), [f"{row['threads']} thread(s)" for row in rows])
    ax.set_ylabel("million samples per second (whole step)")
    ax.set_title("grid field, one training step")
    ax.legend()
    if panels == 2:
        ax = axes[0, 1]
        colours = {"grid, lumivox": "tab:blue", "grid, PyTorch": "tab:gray",
                   "dense, lumivox": "tab:orange"}
        for name, run in results["curves"].items():
            ev = run["eval"]
            ax.plot([e["seconds"] for e in ev], [e["psnr"] for e in ev], "o-", ms=3,
                    color=colours.get(name), label=name)
        ax.set_xlabel("training seconds")
        ax.set_ylabel("held-out PSNR (dB)")
        ax.set_title("detailed scene, all at once, 1 thread each")
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rays", type=int, default=4096)
    p.add_argument("--finest", type=int, default=333, help="finest resolution (train.py's for the detailed scene)")
    p.add_argument("--log2-table", type=int, default=17)
    p.add_argument("--occupancy-resolution", type=int, default=64)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--repeats", type=int, default=7)
    p.add_argument("--curves", action="store_true", help="also train the three fields (slow)")
    p.add_argument("--curve-seconds", type=float, default=180.0)
    p.add_argument("--reuse-curves", action="store_true",
                   help="keep the curves of the results file being replaced")
    p.add_argument("--curve-dir", default="/tmp/lumivox_bench_train")
    p.add_argument("--out", default=str(ROOT / "benchmarks" / "results" / "train"))
    args = p.parse_args()

    loadavg_before = os.getloadavg()
    data = batch(args)
    losses, marched, touched = check_agree(data)
    print(f"{args.rays} rays, {marched} samples marched unjittered; first loss: "
          f"lumivox {losses['lumivox']:.6e}, torch {losses['torch']:.6e}; table entries with a "
          f"gradient per level: " + ", ".join(f"{t:.1%}" for t in touched))
    rows = []
    for threads in args.threads:
        torch.set_num_threads(threads)
        res = time_engines(args, data)
        row = {"threads": threads}
        for engine in ("lumivox", "torch"):
            row[f"{engine}_ms"] = res[engine]["ms"]
            row[f"{engine}_samples"] = res[engine]["samples"]
            row[f"{engine}_msamples_per_s"] = res[engine]["samples"] / res[engine]["ms"] / 1000
        row["ratio"] = row["lumivox_msamples_per_s"] / row["torch_msamples_per_s"]
        rows.append(row)
        print(f"{threads} thread(s): lumivox {row['lumivox_ms']:8.1f} ms "
              f"({row['lumivox_msamples_per_s']:.2f} M samples/s), torch {row['torch_ms']:8.1f} ms "
              f"({row['torch_msamples_per_s']:.2f} M samples/s), ratio {row['ratio']:.2f}", flush=True)
    results = {"config": {k: v for k, v in vars(args).items() if k not in ("out", "curve_dir")},
               "first_loss": losses, "marched_samples": marched, "table_entries_touched": touched,
               "loadavg_before": loadavg_before, "steps": rows}
    if args.curves:
        results["loadavg_before_curves"] = os.getloadavg()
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
