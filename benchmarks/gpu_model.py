"""A cost model of lumivox's cuda kernels on a reference GPU, beside the
host backend's measured time for the same work.

No GPU is needed: for each kernel at the benchmark and the training sizes
it counts the threads launched, the bytes that must cross the memory bus
(every input read once, every output written once: the floor that perfect
caching and coalescing reach), the floating-point operations (a fused
multiply-add as 2, expf/sinf/cosf/division as 1 each, so the rate is an
optimistic one for those kernels), and the registers and spills that ptxas
reported when the cuda backend was built (with the shared memory a block
of the kernel holds).  The roofline time is max(bytes / bandwidth, FLOPs /
FP32 rate) on the reference GPU.

The per-ray kernels run one thread per ray over [N, S] rows.  Read
directly, a warp's loads touch 32 rows, and if the lines are evicted
between a thread's consecutive loads every 4-byte load costs a 32-byte
sector: the "before" column gives that worst case (8x the bytes), the
model of these kernels before their rows were staged.  Staged (each warp
copies chunks of 8 samples of its 32 rows through shared memory, whole
sectors at a time), their bytes move coalesced; the bytes column then also
counts what a staged kernel parks in its result rows and reads back (the
importance sampler's positions, the compositing gradient's g - Q and e).
The importance sampler's walk up each ray's CDF reads edges and weights at
a pace set by the data and stays direct: those bytes are counted at the
strided rate in its predicted time.  Only a run on a GPU tells where a
kernel lands.

The host time is the operator run on this machine's host backend (median
of a few calls), so the model can be read against a measurement.

Usage: python benchmarks/gpu_model.py [--ptxas build-cuda/ptxas.log] [--no-host]
prints a Markdown report (benchmarks/gpu_model.md is its output).
"""
import argparse
import os
import re
import statistics
import time
from pathlib import Path

import torch

# Reference GPU: NVIDIA A100 (40 GB SXM): HBM2 bandwidth and FP32 (non-tensor) rate.
GPU = "A100 40 GB SXM"
BANDWIDTH = 1555e9  # bytes/s
FP32 = 19.5e12  # FLOP/s
FLOAT = 4

ROOT = Path(__file__).resolve().parents[1]


def ptxas_resources(path):
    """{kernel name: [registers, spill stores + loads bytes, shared memory bytes]} from
    ptxas -v output."""
    info = {}
    if not path or not Path(path).exists():
        return info
    kernel = None
    for line in Path(path).read_text(errors="replace").splitlines():
        m = re.search(r"Compiling entry function '(\w+)' for 'sm_75'", line)
        if m:
            kernel = m.group(1)
            continue
        m = re.search(r"(\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m and kernel:
            info.setdefault(kernel, [None, 0, 0])[1] = int(m.group(1)) + int(m.group(2))
        m = re.search(r"Used (\d+) registers", line)
        if m and kernel:
            entry = info.setdefault(kernel, [None, 0, 0])
            entry[0] = int(m.group(1))
            smem = re.search(r"(\d+) bytes smem", line)
            entry[2] = int(smem.group(1)) if smem else 0
            kernel = None
    return info


def demangled(info, name):
    for mangled, value in info.items():
        if re.match(rf"_Z\d+{name}", mangled) or mangled == name:
            return value
    return None


def cdiv(a, b):
    return (a + b - 1) // b


# ---- the kernels' counts ----------------------------------------------------
# Each returns a list of (kernel, threads, bytes, flops, rows), rows being
# None for kernels that do not read per-ray rows, else (bytes read or
# written direct, one thread per row, when staged; bytes of the model
# before staging).

def network_forward(M, widths):
    out = []
    for K, N in zip(widths, widths[1:]):
        threads = cdiv(N, 16) * 16 * cdiv(M, 16) * 16
        out.append((f"matmul_kernel {K}->{N}", threads, FLOAT * (M * K + K * N + M * N),
                    2 * M * K * N, None))
        out.append((f"relu_activation {N}", cdiv(M * N, 256) * 256, FLOAT * 2 * M * N, M * N,
                    None))
    return out


def network_layers(M, widths):
    """mlp_network_layers on a GPU: matmul_joined_kernel per layer, ReLU inside."""
    return [(f"matmul_joined_kernel {K}->{N}", cdiv(N, 16) * 16 * cdiv(M, 16) * 16,
             FLOAT * (M * K + K * N + M * N), 2 * M * K * N + M * N, None)
            for K, N in zip(widths, widths[1:])]


def network_backward(M, widths):
    out = [(f"relu_activation_backward {widths[-1]}", cdiv(M * widths[-1], 256) * 256,
            FLOAT * 3 * M * widths[-1], M * widths[-1], None)]
    chunks = max(1, cdiv(M, 256))
    for j in reversed(range(len(widths) - 1)):
        K, N = widths[j], widths[j + 1]
        tiles = cdiv(K, 64) * cdiv(N, 64)
        out.append((f"matmul_backward_weight_kernel {K}x{N}", tiles * 256 * chunks,
                    FLOAT * (M * K + M * N + chunks * K * N), 2 * M * K * N, None))
        # The chunks' sums added into the groups' and the groups' into dW
        # (both read and written once).
        out.append((f"matmul_backward_weight_add_kernel {K}x{N}", cdiv(K * N, 256) * 256,
                    FLOAT * (chunks * K * N + 4 * K * N), chunks * K * N, None))
        if j > 0:  # dX through the previous layer's ReLU mask
            out.append((f"matmul_backward_input_kernel {N}->{K}",
                        cdiv(K, 16) * 16 * cdiv(M, 16) * 16,
                        FLOAT * (M * N + K * N + 2 * M * K), 2 * M * K * N, None))
    return out


def per_ray(N, S, n):
    """The training step's per-ray kernels: S coarse depths, n fine ones, staged
    in blocks of 128 threads."""
    T = S + n
    threads = cdiv(N, 128) * 128
    walk = FLOAT * (N * (S + 1) + N * S)  # the CDF walk's edges and weights
    before = {
        "stratified_depths_kernel": FLOAT * (2 * N + N * S),
        "importance_depths_kernel": FLOAT * (N * (S + 1) + N * S + N * n),
        "merge_depths_kernel": FLOAT * 2 * N * T,
        "composite_kernel": FLOAT * (6 * N * T + N * T + 5 * N),
        "composite_backward_kernel":
            FLOAT * (2 * N * T + 6 * N * T + 5 * N + 3 * N * T + 3 * N * T),
    }
    return [
        ("stratified_depths_kernel", threads, before["stratified_depths_kernel"], 12 * N * S,
         (0, before["stratified_depths_kernel"])),
        # weights once in order, the positions written, read back and written
        # again, and the walk's edges and weights.
        ("importance_depths_kernel", threads, FLOAT * (N * S + 3 * N * n) + walk,
         N * (4 * S + 20 * (n + 1)), (walk, before["importance_depths_kernel"])),
        ("merge_depths_kernel", threads, before["merge_depths_kernel"], N * T,
         (0, before["merge_depths_kernel"])),
        ("composite_kernel", threads, before["composite_kernel"], 14 * N * T,
         (0, before["composite_kernel"])),
        # the reverse pass reads 7 values per sample and parks 2, the forward
        # pass reads those 2 and 2 inputs again and writes 5.
        ("composite_backward_kernel", threads, FLOAT * (18 * N * T + 5 * N), 40 * N * T,
         (0, before["composite_backward_kernel"])),
    ]


def rendering(N, S, encode_rows, D, L):
    return [
        ("positional_encoding_kernel", cdiv(encode_rows * D, 256) * 256,
         FLOAT * (encode_rows * D + encode_rows * 2 * L * D), encode_rows * D * 2 * L * 2, None),
        ("positional_encoding_backward_kernel", cdiv(encode_rows * D, 256) * 256,
         FLOAT * (encode_rows * D + 2 * encode_rows * 2 * L * D), encode_rows * D * 4 * L, None),
        ("volume_rendering_kernel", cdiv(N, 256) * 256, FLOAT * (5 * N * S + 3 * N), 14 * N * S,
         (FLOAT * (5 * N * S + 3 * N), FLOAT * (5 * N * S + 3 * N))),
        ("mse_loss_kernel", cdiv(N * 3, 256) * 256, FLOAT * (2 * N * 3 + cdiv(N * 3, 256)),
         3 * N * 3, None),
    ]


# ---- the grid field's whole training step -------------------------------------
# Rates for the step's other costs on the reference GPU.
L2_BANDWIDTH = 4.0e12   # bytes/s of random 32-byte sectors served from L2 (the 16 MiB table fits)
SECTOR = 32
FMA_LOAD_CAP = 0.25     # the products do two scalar global loads per FMA: a quarter of FP32 peak
LAUNCH = 4e-6           # seconds a launch costs where kernels are too short to hide it
WAIT = 20e-6            # a host wait: the stream drains, the host reads, the queue refills


def grid_step(K, M, N, L=16, F=2, T=1 << 17, hidden=64, geo=15, sh=16):
    """The default grid field's step: N rays marched to M samples, K kept
    after early termination; L levels of T entries of F floats.  Returns
    (kernel, bytes, flops, seconds) per kernel family, the time the
    roofline of each (L2 for the table's gathers and scatters)."""
    out = []

    def add(name, nbytes, flops, seconds=None):
        seconds = seconds if seconds is not None else max(nbytes / BANDWIDTH, flops / FP32)
        out.append((name, nbytes, flops, seconds))

    # march_rays: per ray the box, per step one occupancy lookup (a random
    # bit in a 64^3 grid, L2) and per sample kept 2 floats written; the
    # steps taken are about M (marching skips empty cells cheaply).
    add("march_rays (8 ray groups, one call)", FLOAT * (8 * N + 2 * M) + SECTOR * M, 40 * M)
    # Hash grid forward on the M samples of the gradient-free pass (the
    # kept samples reuse its rows): per (point, level) 8 corners of F
    # floats, one 8-byte load each, a sector from L2; the result written.
    gathers = M * L * 8
    add("hash_grid_encoding (gathers)", FLOAT * (3 * M + M * L * F), 60 * M * L,
        max(gathers * SECTOR / L2_BANDWIDTH, FLOAT * M * L * F / BANDWIDTH))
    # Backward on the K kept samples: K * L * 8 contributions (32-bit key,
    # 32-bit index, F floats), sorted (4 radix passes, each reading and
    # writing keys and values), then summed per entry into the table's
    # gradient (written whole).
    contributions = K * L * 8
    add("hash_grid backward (sort + sums)",
        contributions * (8 + FLOAT * F) * 2 + contributions * 8 * 2 * 4 + FLOAT * L * T * F,
        contributions * F * 2)
    # The networks: density 32 -> hidden -> 1 + geo on M rows (gradient-free)
    # and its backward on K; colour (geo + sh) -> hidden -> hidden -> 3 on K,
    # forward and backward (2 products: input and weight gradients).
    density = [L * F, hidden, 1 + geo]
    colour = [geo + sh, hidden, hidden, 3]

    def products(rows, widths, passes):
        flops = sum(2 * rows * k * n for k, n in zip(widths, widths[1:])) * passes
        nbytes = sum(FLOAT * rows * (k + n) for k, n in zip(widths, widths[1:])) * passes
        return nbytes, flops, max(nbytes / BANDWIDTH, flops / (FMA_LOAD_CAP * FP32))

    add("density network (forward M, backward K)", *[a + b for a, b in zip(
        products(M, density, 1), products(K, density, 2))])
    add("colour network (forward, backward)", *products(K, colour, 3))
    add("sh_encoding and its backward", FLOAT * K * (3 + sh) * 2, K * 80)
    # Packed compositing (staged): 6 floats per sample in, weights out; the
    # backward reads 8 and parks and rereads 2, writes 4; visible_samples
    # reads 3 per marched sample and copies the kept ones.
    add("composite_packed + backward (staged)", FLOAT * K * (7 + 14), K * 60)
    add("visible_samples", FLOAT * (3 * M + 2 * K) + 8 * K, M * 20)
    # The step's elementwise PyTorch work: points and directions gathered per
    # sample, trunc_exp, sigmoid, the loss: about 40 floats per sample moved.
    add("PyTorch elementwise (points, activations, loss)", FLOAT * 40 * M, 20 * M)
    # Adam (fused) over every parameter: param, grad, 2 moments read, 3 written.
    params = L * T * F + sum(k * n for k, n in zip(density, density[1:])) + \
        sum(k * n for k, n in zip(colour, colour[1:]))
    add("Adam (fused)", FLOAT * 7 * params, 10 * params)
    return out


def step_counts():
    """Launches and host waits of one default grid step (8 ray groups), as
    tests/device_audit.py's step_profile counts them on the host backend."""
    import sys

    sys.path.insert(0, str(ROOT / "tests"))
    import device_audit
    import test_device_step

    from lumivox_app.field import grid

    field, optimiser, occupancy, (o, d, target) = test_device_step.grid_step_inputs(n=256)
    ops = grid.make_ops("lumivox")
    near, far = torch.full((256,), 1.0), torch.full((256,), 5.0)
    grid.train_step(field, field, ops, optimiser, occupancy, o, d, target, near, far, groups=8)
    with device_audit.step_profile() as profile:
        grid.train_step(field, field, ops, optimiser, occupancy, o, d, target, near, far,
                        offset=8, groups=8)
    return len(profile.launches), len(profile.waits), profile.summary()


def print_grid_step():
    K = 1 << 16                   # lumivox-train's default --sample-budget (kept samples)
    M = 2 * K                     # samples marched before early termination (assumed)
    N = K // 17                   # about 17 kept samples per ray late in training
    kernels = grid_step(K, M, N)
    launches, waits, summary = step_counts()
    print(f"## grid field training step: {N:,} rays, {M:,} samples marched, {K:,} kept; "
          f"16 levels of 2^17 x 2 floats, 64-wide networks\n")
    print("Kernel families at their roofline (the table's gathers and scatters at "
          f"{L2_BANDWIDTH / 1e12:.0f} TB/s of random 32-byte sectors from L2, the products at "
          f"a quarter of FP32 peak: two scalar loads per FMA); then {LAUNCH * 1e6:.0f} us per "
          f"launch and {WAIT * 1e6:.0f} us per host wait, counted on the host backend: "
          f"{summary}.\n")
    print("| kernels | MB moved | GFLOP | model us |")
    print("|---|---:|---:|---:|")
    busy = 0.0
    for name, nbytes, flops, seconds in kernels:
        busy += seconds
        print(f"| {name} | {nbytes / 1e6:,.2f} | {flops / 1e9:,.3f} | {seconds * 1e6:,.1f} |")
    print(f"| **kernels busy** | | | **{busy * 1e6:,.0f}** |")
    print(f"| launches ({launches}) | | | {launches * LAUNCH * 1e6:,.0f} |")
    print(f"| host waits ({waits}) | | | {waits * WAIT * 1e6:,.0f} |")
    # Between waits the host queues launches while the GPU runs earlier
    # ones: at best the two overlap, at worst (kernels too short to cover
    # a launch) they add up.
    best = max(busy, launches * LAUNCH) + waits * WAIT
    worst = busy + launches * LAUNCH + waits * WAIT
    print(f"| **step** | | | **{best * 1e3:,.2f} - {worst * 1e3:,.2f} ms** "
          f"({K / worst / 1e6:,.1f} - {K / best / 1e6:,.1f} M samples/s) |\n")
    print("The launch count is the runtime layer's record of lumivox's launches (the host "
          "backend's vector paths of the hash grid and the networks stand in for theirs "
          "without recording them, so they are missing) plus the profiler's innermost aten "
          "operations that compute, each taken as one kernel; M = 2 K is an assumption; "
          "only a profile on a GPU can tell.\n")


# ---- host measurements -------------------------------------------------------

def median_time(fn, reps=5):
    fn()
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def host_times(case):
    import lumivox_autograd as la

    g = torch.Generator().manual_seed(0)
    M, widths = case["rows"], case["widths"]
    a = torch.rand(M, widths[0] - 3, generator=g)
    b = torch.rand(M, 3, generator=g)
    weights = [torch.randn(k, n, generator=g) / k ** 0.5 for k, n in zip(widths, widths[1:])]
    ops = torch.ops.lumivox
    layers = ops.mlp_network_layers(a, b, weights, True)
    grad = torch.randn(layers[-1].shape, generator=g)
    N, S, n = case["rays"], case["coarse"], case["fine"]
    near, far = torch.full((N,), 2.0), torch.full((N,), 6.0)
    coarse = la.stratified_depths(near, far, S, jitter=True)
    edges = torch.cat([coarse, far[:, None]], 1)
    w = torch.rand(N, S, generator=g)
    fine = la.importance_depths(edges, w, n, seed=1)
    merged = la.merge_depths(coarse, fine)
    T = S + n
    dens, cols, dels = (torch.rand(N, T, generator=g), torch.rand(N, T, 3, generator=g),
                        torch.full((N, T), 0.05))
    outs = ops.composite(dens, cols, dels, merged)
    grads = [torch.rand(o.shape, generator=g) for o in outs]
    return {
        "network forward": median_time(lambda: ops.mlp_network_layers(a, b, weights, True)),
        "network backward": median_time(lambda: ops.mlp_network_backward(
            grad, a, b, weights, layers, True, [True, True, True])),
        "per-ray kernels": median_time(lambda: (
            la.stratified_depths(near, far, S, jitter=True),
            la.importance_depths(edges, w, n, seed=1), la.merge_depths(coarse, fine),
            ops.composite(dens, cols, dels, merged),
            ops.composite_backward(*grads, dens, cols, dels, merged))),
    }


CASES = [
    # The README's benchmark sizes: the network of benchmarks/bench.py and
    # the per-ray operators of benchmarks/bench_per_ray.py.
    {"name": "benchmark", "rows": 65536, "widths": [90, 256, 256, 256, 4], "rays": 65536,
     "coarse": 64, "fine": 64},
    # lumivox-train's dense-field defaults: 512 rays, 24 + 24 depths, 3 x 128 hidden.
    {"name": "training step (fine pass)", "rows": 512 * 48, "widths": [39, 128, 128, 128, 4],
     "rays": 512, "coarse": 24, "fine": 24},
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ptxas", default=str(ROOT / "build-cuda" / "ptxas.log"),
                        help="ptxas -v output of the cuda build")
    parser.add_argument("--no-host", action="store_true", help="skip the host measurements")
    parser.add_argument("--grid-step", action="store_true",
                        help="only the grid field's training step")
    args = parser.parse_args()
    if args.grid_step:
        print(f"# Cost model of the grid field's training step on an {GPU}\n")
        print_grid_step()
        return
    info = ptxas_resources(args.ptxas)
    print(f"# Cost model of the cuda kernels on an {GPU}\n")
    print(f"Reference: {BANDWIDTH / 1e9:,.0f} GB/s memory bandwidth, {FP32 / 1e12:.1f} TFLOP/s "
          "FP32.  Bytes: every input read once and every output written once, plus what a "
          "per-ray kernel parks in its results and reads back.  Roofline: max(bytes / "
          "bandwidth, FLOPs / rate); a launch costs a further ~3-5 us that the model leaves "
          "out.  The per-ray kernels stage their rows through shared memory (chunks of 8 "
          "samples of a warp's 32 rays), so their bytes move coalesced; the importance "
          "sampler's CDF walk still reads its edges and weights one thread per row, counted "
          "as strided.  Before: the per-ray kernels' worst case before staging, every 4-byte "
          "access fetching its own 32-byte sector.  Registers, spills and shared memory per "
          "block: ptxas for sm_75" + ("" if info else " (no ptxas log given)") + ".\n")
    print(f"Generated by `python benchmarks/gpu_model.py`; host: {os.cpu_count()} CPUs, load "
          f"average {os.getloadavg()[0]:.1f} when measured.\n")
    for case in CASES:
        M, widths = case["rows"], case["widths"]
        N, S, n = case["rays"], case["coarse"], case["fine"]
        groups = [
            ("network forward", network_layers(M, widths)),
            ("network backward", network_backward(M, widths)),
            ("per-ray kernels", per_ray(N, S, n)),
        ]
        host = {} if args.no_host else host_times(case)
        print(f"## {case['name']}: network {M:,} rows x {' -> '.join(map(str, widths))}; "
              f"{N:,} rays, {S} + {n} depths\n")
        print("| kernel | threads | MB moved | GFLOP | regs | spill B | smem B | roofline us | "
              "before us | bound |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
        for title, kernels in groups:
            total = before_total = 0.0
            for name, threads, nbytes, flops, rows in kernels:
                res = demangled(info, name.split()[0])
                t_flop = flops / FP32
                direct = rows[0] if rows else 0
                # Bytes read one thread per row cost a sector per 4 bytes.
                t_mem = (nbytes + 7 * direct) / BANDWIDTH
                t = max(t_mem, t_flop)
                total += t
                before = max(8 * rows[1] / BANDWIDTH, t_flop) if rows else None
                before_total += before or 0.0
                regs, spill, smem = (res if res else ("-", "-", "-"))
                print(f"| {name} | {threads:,} | {nbytes / 1e6:,.2f} | {flops / 1e9:,.3f} | "
                      f"{regs} | {spill} | {smem} | {t * 1e6:,.1f} | "
                      f"{'' if before is None else f'{before * 1e6:,.1f}'} | "
                      f"{'memory' if t_mem >= t_flop else 'FP32'} |")
            measured = host.get(title)
            line = f"| **{title}: model total** | | | | | | | **{total * 1e6:,.1f}** | "
            line += f"{before_total * 1e6:,.1f} | " if before_total else "| "
            line += f"host {measured * 1e3:,.2f} ms |" if measured else "|"
            print(line)
        print()
    print_grid_step()


if __name__ == "__main__":
    main()
