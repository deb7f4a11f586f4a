"""Cost per draw of the two random samplers (each draw seeds its own XORWOW generator).

Times 1,000,000 draws from 128 weights for inverse_transform_sampling_cuda and
hierarchical_sampling_cuda and prints the median cost per draw, next to
torch.multinomial drawing as many indices from the same weights in the same run
as a baseline.  Run from the repository root after an in-place build:

    python benchmarks/bench_xorwow.py [--draws N] [--repeats R]
"""
import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import torch  # noqa: E402

import lumivox  # noqa: E402


def sync():
    if torch.cuda.is_available():
        torch.cuda.synchronize()


def median_seconds(fn, repeats):
    fn()  # warm-up: first use builds the host generator's jump tables
    times = []
    for _ in range(repeats):
        sync()
        start = time.perf_counter()
        fn()
        sync()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--draws", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--bins", type=int, default=128)
    args = parser.parse_args()

    device = "cuda" if torch.cuda.is_available() and "cuda" in lumivox.__file__ else "cpu"
    g = torch.Generator().manual_seed(0)
    weights = torch.rand(args.bins, generator=g).to(device)
    depths = torch.sort(torch.rand(args.bins, generator=g) * 10).values.to(device)
    n = args.draws

    cases = {
        "inverse_transform_sampling_cuda": lambda: lumivox.inverse_transform_sampling_cuda(weights, n),
        "hierarchical_sampling_cuda": lambda: lumivox.hierarchical_sampling_cuda(depths, weights, n),
        "torch.multinomial (baseline)": lambda: torch.multinomial(weights, n, replacement=True),
    }
    print(f"{n} draws from {args.bins} weights on {device}, {torch.get_num_threads()} threads, "
          f"median of {args.repeats}")
    baseline = median_seconds(cases["torch.multinomial (baseline)"], args.repeats)
    for name, fn in cases.items():
        t = baseline if name.startswith("torch") else median_seconds(fn, args.repeats)
        print(f"  {name:34s} {t * 1e3:8.1f} ms  {t / n * 1e9:7.1f} ns/draw  "
              f"{t / baseline:5.2f}x baseline")


if __name__ == "__main__":
    main()
