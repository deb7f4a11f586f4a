"""The bar chart the operator benchmarks share: baseline time over lumivox's
time per operation, one bar per thread count."""


def save_ratio_chart(results, threads, path, ylabel="PyTorch time / lumivox time",
                     figsize=(8, 3.5), log=False):
    """results: dicts with "op", "threads" and "ratio"; writes a PNG to path
    (nothing when matplotlib is missing)."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    names = list(dict.fromkeys(r["op"] for r in results))
    fig, ax = plt.subplots(figsize=figsize)
    width = 0.8 / len(threads)
    for k, t in enumerate(threads):
        ratios = [next(r["ratio"] for r in results if r["op"] == nm and r["threads"] == t)
                  for nm in names]
        ax.bar([i + k * width for i in range(len(names))], ratios, width,
               label=f"{t} thread{'s' if t > 1 else ''}")
    ax.axhline(1.0, color="gray", lw=0.8)
    ax.set_xticks([i + width * (len(threads) - 1) / 2 for i in range(len(names))])
    ax.set_xticklabels(names, rotation=15, ha="right", fontsize=8)
    ax.set_ylabel(ylabel)
    if log:
        ax.set_yscale("log")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
