"""Read bandwidth of this machine, and the share of it rendering_loss_cuda reaches.

The machine's read bandwidth is taken as the rate of torch.sum over a float32
buffer of 512 MB (more than the last-level cache of most machines; this
script prints the cache sizes it finds) and over a buffer the size of the two
benchmark images together.  rendering_loss_cuda reads two images of
2048 x 2048 x 3 float32 (the benchmark suite's size), so its rate is their
bytes over its median time.  Each figure is the median of repeated runs, on
each thread count asked for.  Run from the repository root after an in-place
build:

    python benchmarks/bandwidth.py --threads 1 2
"""
import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import torch  # noqa: E402

import lumivox  # noqa: E402


def median_seconds(fn, reps):
    fn()  # warm-up
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def cache_sizes():
    sizes = []
    for index in sorted(Path("/sys/devices/system/cpu/cpu0/cache").glob("index*")):
        try:
            level = (index / "level").read_text().strip()
            kind = (index / "type").read_text().strip()
            size = (index / "size").read_text().strip()
        except OSError:
            continue
        sizes.append(f"L{level} {kind.lower()} {size}")
    return ", ".join(sizes) or "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--reps", type=int, default=15)
    args = parser.parse_args()

    g = torch.Generator().manual_seed(0)
    big = torch.rand(128 * 2 ** 20, generator=g)  # 512 MB
    img_a = torch.rand(2048, 2048, 3, generator=g)
    img_b = torch.rand(2048, 2048, 3, generator=g)
    same_size = torch.rand(2 * img_a.numel(), generator=g)
    image_bytes = 2 * img_a.numel() * 4

    print(f"caches per core: {cache_sizes()}")
    print("| threads | sum 512 MB GB/s | sum 100 MB GB/s | loss GB/s | loss / 512 MB | "
          "loss / 100 MB |")
    print("|---|---|---|---|---|---|")
    for threads in args.threads:
        torch.set_num_threads(threads)
        big_rate = big.numel() * 4 / median_seconds(lambda: big.sum(), args.reps) / 1e9
        same_rate = image_bytes / median_seconds(lambda: same_size.sum(), args.reps) / 1e9
        loss_rate = image_bytes / median_seconds(
            lambda: lumivox.rendering_loss_cuda(img_a, img_b), args.reps) / 1e9
        print(f"| {threads} | {big_rate:.1f} | {same_rate:.1f} | {loss_rate:.1f} | "
              f"{loss_rate / big_rate:.0%} | {loss_rate / same_rate:.0%} |", flush=True)


if __name__ == "__main__":
    main()
