"""What each optional part of lumivox-train's recipe buys in held-out PSNR:
the default run, each part alone and all together, for a set training time
and several seeds, each run in its own process with a fixed thread count.

Writes a JSON file (default benchmarks/results/recipe.json) with, per
configuration, the flags, and per seed the held-out PSNR of every view,
their mean (of the per-view MSEs, as lumivox-train reports it), the worst
view, the steps taken and the machine's load average at the end; and per
configuration the mean and spread over seeds.  Meant for an idle machine:
the default 180 s x 6 configurations x 3 seeds takes about an hour.

    python benchmarks/bench_recipe.py --seconds 180 --seeds 0 1 2 --threads 2
    python benchmarks/bench_recipe.py --data FOLDER --seconds 300 \\
        --only baseline random-background entropy all
Extra arguments after `--` go to every lumivox-train run unchanged.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

CONFIGURATIONS = {
    "baseline": [],
    "random-background": ["--random-background"],
    "distortion": ["--distortion-weight", "1e-3"],
    "distortion-1e-2": ["--distortion-weight", "1e-2"],
    "entropy": ["--entropy-weight", "1e-3"],
    "entropy-1e-2": ["--entropy-weight", "1e-2"],
    "weight-decay": ["--weight-decay", "1e-6"],
    "footprint": ["--pixel-footprint"],
    "jitter": ["--pixel-jitter"],
    "warmup": ["--lr-warmup", "100"],
    "cosine": ["--lr-decay", "cosine"],
    "footprint-cosine": ["--pixel-footprint", "--lr-decay", "cosine"],
    "random-background-cosine": ["--random-background", "--lr-decay", "cosine"],
    "all": ["--random-background", "--distortion-weight", "1e-3", "--entropy-weight", "1e-3",
            "--weight-decay", "1e-6"],
}


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--data", help="lumivox-train's --data (default: the detailed scene)")
    p.add_argument("--seconds", type=float, default=180.0, help="training time of each run")
    p.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2])
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--only", nargs="+", choices=sorted(CONFIGURATIONS),
                   help="run these configurations only")
    p.add_argument("--out", default=str(ROOT / "benchmarks" / "results" / "recipe.json"))
    p.add_argument("--keep", help="keep each run's output folder (images, history, checkpoint) "
                   "under this folder, as NAME-SEED")
    p.add_argument("extra", nargs=argparse.REMAINDER,
                   help="-- followed by arguments for every lumivox-train run")
    args = p.parse_args(argv)
    if args.extra and args.extra[0] == "--":
        args.extra = args.extra[1:]
    return args


def run_one(args, flags, seed, folder):
    command = [sys.executable, "-m", "lumivox_app.training.train", "--time-budget",
               str(args.seconds), "--threads", str(args.threads), "--seed", str(seed),
               "--out-dir", str(folder), "--no-progress", *flags, *args.extra]
    if args.data:
        command += ["--data", args.data]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                   env={**os.environ, "OMP_NUM_THREADS": str(args.threads)})
    history = json.loads((folder / "history.json").read_text())
    per_view = history["held_out_psnr"]
    mse = sum(10 ** (-p / 10) for p in per_view) / len(per_view)
    return {"seed": seed, "per_view": per_view, "mean": -10 * math.log10(mse),
            "min": min(per_view), "steps": history["step"][-1] if history["step"] else 0,
            "seconds": history["seconds"][-1] if history["seconds"] else 0.0,
            "rays_first_last": [history["rays"][0], history["rays"][-1]] if history["rays"] else None,
            "samples_last": history["samples"][-1] if history["samples"] else None,
            "loadavg": history.get("loadavg")}


def main(argv=None):
    args = parse_args(argv)
    names = args.only or list(CONFIGURATIONS)
    result = {"seconds": args.seconds, "threads": args.threads, "seeds": args.seeds,
              "data": args.data or "detailed scene", "extra": args.extra, "runs": {}}
    with tempfile.TemporaryDirectory() as scratch:
        if args.keep:
            scratch = args.keep
        for name in names:
            runs = []
            for seed in args.seeds:
                runs.append(run_one(args, CONFIGURATIONS[name], seed, Path(scratch) / f"{name}-{seed}"))
                print(f"{name:18s} seed {seed}: {runs[-1]['mean']:.2f} dB mean, "
                      f"{runs[-1]['min']:.2f} dB worst view, {runs[-1]['steps']} steps", flush=True)
            means = [r["mean"] for r in runs]
            result["runs"][name] = {
                "flags": CONFIGURATIONS[name], "per_seed": runs,
                "mean": statistics.mean(means),
                "stdev": statistics.stdev(means) if len(means) > 1 else 0.0,
                "worst_view": min(r["min"] for r in runs)}
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(result, indent=1))
    base = result["runs"].get("baseline")
    for name, r in result["runs"].items():
        gain = f"  {r['mean'] - base['mean']:+.2f} dB against baseline" if base else ""
        print(f"{name:18s} {r['mean']:.2f} ± {r['stdev']:.2f} dB, worst view "
              f"{r['worst_view']:.2f} dB{gain}")
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
