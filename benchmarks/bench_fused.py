"""Time lumivox-train's step of the hash-grid field with the field's
per-sample work as the one grid_field operator (the default) against the
same step with the operators one by one (GridField.fused = False), in one
process: the same rays, occupancy grid and starting weights (bench_train's
batch of the detailed scene), the two taking turns within every repeat so
that both see the same background load.  Before timing, both train
--check-steps steps and must end with byte-identical parameters and Adam
state.  Prints medians of --repeats steps per thread count, and the ratio.
"""
import argparse
import io
import statistics
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_train import batch, make  # noqa: E402
from lumivox_app.field import grid  # noqa: E402


def states(data, fused):
    o, d, colours, near, far, occupancy, config = data
    field, ops, opt = make("lumivox", config)
    field.fused = fused
    n = o.shape[0]
    return field, ops, opt, (torch.full((n,), float(near)), torch.full((n,), float(far)))


def step(state, data, k):
    field, ops, opt, nf = state
    o, d, colours, _, _, occupancy, _ = data
    return grid.train_step(field, field, ops, opt, occupancy, o, d, colours, *nf, seed=1,
                           offset=k)[1]


def saved(state):
    field, _, opt, _ = state
    buffer = io.BytesIO()
    torch.save({"field": field.state_dict(), "adam": opt.state_dict()}, buffer)
    return buffer.getvalue()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rays", type=int, default=4096)
    p.add_argument("--finest", type=int, default=333)
    p.add_argument("--log2-table", type=int, default=17)
    p.add_argument("--occupancy-resolution", type=int, default=64)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    p.add_argument("--check-steps", type=int, default=3)
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--repeats", type=int, default=7)
    args = p.parse_args()
    data = batch(args)
    for threads in args.threads:
        torch.set_num_threads(threads)
        runs = {name: states(data, name == "fused") for name in ("fused", "composed")}
        for k in range(args.check_steps):
            for state in runs.values():
                step(state, data, k)
        same = saved(runs["fused"]) == saved(runs["composed"])
        print(f"{threads} thread(s): after {args.check_steps} steps the parameters and Adam's "
              f"state are {'byte-identical' if same else 'DIFFERENT'}", flush=True)
        if not same:
            sys.exit(1)
        times = {name: [] for name in runs}
        samples = {name: [] for name in runs}
        first = args.check_steps + args.warmup
        for k in range(args.check_steps, first):
            for state in runs.values():
                step(state, data, k)
        for r in range(args.repeats):
            for name in (("fused", "composed") if r % 2 == 0 else ("composed", "fused")):
                t0 = time.perf_counter()
                samples[name].append(step(runs[name], data, first + r))
                times[name].append(time.perf_counter() - t0)
        ms = {name: 1000 * statistics.median(t) for name, t in times.items()}
        rate = {name: statistics.median(samples[name]) / ms[name] / 1000 for name in runs}
        print(f"{threads} thread(s): fused {ms['fused']:.1f} ms ({rate['fused']:.2f} M samples/s), "
              f"composed {ms['composed']:.1f} ms ({rate['composed']:.2f} M samples/s), "
              f"ratio {ms['composed'] / ms['fused']:.2f}", flush=True)


if __name__ == "__main__":
    main()
