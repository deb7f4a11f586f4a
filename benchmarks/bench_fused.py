"""Time lumivox-train's step of the hash-grid field with the field's
per-sample work as the one grid_field operator (the default) against the
same step with the operators one by one (GridField.fused = False), in one
process: the same rays, occupancy grid and starting weights (bench_train's
batch of the detailed scene), the two taking turns within every repeat so
that both see the same background load.  Before timing, both train
--check-steps steps and must end with byte-identical parameters and Adam
state.  Prints medians of --repeats steps per thread count and the ratio
(composed ms / fused ms); --parts adds a step's phases and the table's
ordered adds in the two layouts of the encoding's gradient.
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


def phases(data, repeats):
    """Median ms of a step's phases per variant, the two taking turns:
    marching with the gradient-free pass, the forward on the samples left
    (with compositing and the loss), the backward, Adam."""
    o, d, colours, _, _, occupancy, _ = data
    runs = {name: states(data, name == "fused") for name in ("fused", "composed")}
    times = {name: {"march": [], "forward": [], "backward": [], "adam": []} for name in runs}
    for k in range(repeats + 2):
        for name in (("fused", "composed") if k % 2 else ("composed", "fused")):
            field, ops, opt, nf = runs[name]
            t0 = time.perf_counter()
            samples = grid.march(field, ops, occupancy, o, d, *nf, jitter=True, seed=1, offset=k)
            t1 = time.perf_counter()
            loss = ops.rendering_loss(grid.render_rays(field, field, ops, o, d, samples), colours)
            t2 = time.perf_counter()
            opt.zero_grad(set_to_none=True)
            loss.backward()
            t3 = time.perf_counter()
            opt.step()
            t4 = time.perf_counter()
            if k >= 2:  # warm-up
                for key, t in zip(times[name], (t1 - t0, t2 - t1, t3 - t2, t4 - t3)):
                    times[name][key].append(1000 * t)
    for name, parts in times.items():
        print(f"  {name:8s} " + ", ".join(f"{key} {statistics.median(v):.1f} ms"
                                          for key, v in parts.items()), flush=True)


def table_backward_layouts(data, repeats):
    """The table's ordered adds on the encoding's gradient as the encoding's
    backward takes it ([M, L F]) and as grid_field's backward hands it over
    (level by level), timed as the difference of grid_field's backward with
    and without the table's gradient; M the samples of one step."""
    import lumivox_autograd as la

    o, d, colours, near, far, occupancy, config = data
    field, ops, _, nf = states(data, True)
    samples = grid.march(field, ops, occupancy, o, d, *nf, jitter=True, seed=1)
    points, dirs = grid.sample_points(field, o, d, samples[1], samples[2], samples[0])
    m = points.shape[0]
    table, dw, cw = field.table.detach(), [w.detach() for w in field.density_layers], \
        [w.detach() for w in field.colour_layers]
    sh = la.sh_encoding(dirs, grid.SH_DEGREE)
    base, scale = float(config["base_resolution"]), field.scale
    encoded = la.hash_grid_encoding(points, table, base, scale)
    layers = torch.ops.lumivox.grid_field(points, table, base, scale, dw, sh, cw, encoded, True)
    gen = torch.Generator().manual_seed(0)
    gd, gc, ge = (torch.randn(m, 16, generator=gen), torch.randn(m, 3, generator=gen),
                  torch.randn(m, encoded.shape[1], generator=gen))
    cases = {
        "encoding's backward, [M, L F]": lambda: torch.ops.lumivox.hash_grid_encoding_backward(
            ge, points, table, base, scale),
        "grid_field backward": lambda: torch.ops.lumivox.grid_field_backward(
            gd, gc, points, table, base, scale, dw, sh, cw, encoded, layers, [True, True, False]),
        "grid_field backward, no table": lambda: torch.ops.lumivox.grid_field_backward(
            gd, gc, points, table, base, scale, dw, sh, cw, encoded, layers, [False, True, False]),
    }
    times = {name: [] for name in cases}
    for _ in range(repeats):
        for name, fn in cases.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(1000 * (time.perf_counter() - t0))
    ms = {name: statistics.median(t) for name, t in times.items()}
    print(f"  {m} samples: " + ", ".join(f"{name} {v:.1f} ms" for name, v in ms.items()))
    print(f"  the table's adds level by level (difference): "
          f"{ms['grid_field backward'] - ms['grid_field backward, no table']:.1f} ms", flush=True)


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
    p.add_argument("--parts", action="store_true",
                   help="also time a step's phases and the table's adds in both layouts")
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
        if args.parts:
            phases(data, args.repeats)
            table_backward_layouts(data, args.repeats)


if __name__ == "__main__":
    main()
