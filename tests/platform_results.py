"""Prints a SHA-256 digest of lumivox's results on fixed inputs, one line per
operation, so that two machines (x86-64 and aarch64) can be compared line by
line: `python tests/platform_results.py > results.txt`.

Inputs are made from integer hashes, so they are the same bits everywhere.
The lines cover the operations whose arithmetic lumivox fixes (rays, the two
evenly spaced samplers, the two random samplers, the network, the loss).
The compositing's and the encoding's lines are informative only: their expf
and sinf/cosf are the C library's or a vector version (on x86-64 lumivox's
own vector expf, within 1 ulp of glibc's), which may differ in the last bit;
the `expf` line digests the C library's expf on the compositing's arguments.
`--compare A B` compares two such files and exits non-zero where a fixed
operation differs.
"""
import ctypes
import ctypes.util
import hashlib
import sys

import numpy as np
import torch

FIXED = ["rays", "stratified", "uniform", "hierarchical", "inverse_transform", "network",
         "loss"]
# Results that may differ in the last bit through expf, sinf and cosf.
INFORMATIVE = ["volume_rendering", "expf", "encoding"]


def uniform(n, salt, low=0.0, high=1.0):
    """n float32 values in [low, high) from an integer hash of (index, salt)."""
    i = np.arange(n, dtype=np.uint64) + np.uint64(salt * 0x9E3779B97F4A7C15 % 2 ** 64)
    x = (i ^ (i >> np.uint64(31))) * np.uint64(0xBF58476D1CE4E5B9)
    x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    x = x ^ (x >> np.uint64(31))
    unit = (x >> np.uint64(40)).astype(np.float32) * np.float32(2.0 ** -24)  # exact
    return torch.from_numpy(unit * np.float32(high - low) + np.float32(low))


def digest(t):
    t = t.contiguous()
    data = t.numpy().tobytes()
    return f"{hashlib.sha256(data).hexdigest()} {t.dtype} {list(t.shape)}"


def results():
    import lumivox

    out = {}
    K = torch.tensor([[300.5, 0.0, 64.25], [0.0, 310.0, 47.75], [0.0, 0.0, 1.0]])
    out["rays"] = torch.cat(lumivox.generate_rays_cuda(K, 97, 131))
    out["stratified"] = lumivox.stratified_sampling_cuda(2.0, 6.5, 1001)
    out["uniform"] = lumivox.uniform_sampling_cuda(0.1, 13.7, 1003)
    weights = uniform(200, 1)
    weights = weights * weights * weights
    depths = torch.sort(uniform(200, 2, 2.0, 6.0)).values
    out["hierarchical"] = lumivox.hierarchical_sampling_cuda(depths, weights, 40000)
    out["inverse_transform"] = lumivox.inverse_transform_sampling_cuda(weights, 40000)
    a, b = uniform(777 * 63, 3, -1.0, 1.0).view(777, 63), uniform(777 * 27, 4, -1.0, 1.0).view(777, 27)
    layers = [uniform(90 * 64, 5, -0.3, 0.3).view(90, 64), uniform(64 * 64, 6, -0.3, 0.3).view(64, 64),
              uniform(64 * 4, 7, -0.3, 0.3).view(64, 4)]
    out["network"] = lumivox.mlp_network_cuda(a, b, layers)
    rendered, truth = uniform(3 * 4099, 8).view(4099, 3), uniform(3 * 4099, 9).view(4099, 3)
    out["loss"] = lumivox.rendering_loss_cuda(rendered, truth)
    sigma = uniform(300 * 64, 10, 0.0, 40.0).view(300, 64)
    colors = uniform(300 * 64 * 3, 11).view(300, 64, 3)
    deltas = uniform(300 * 64, 12, 0.0, 0.1).view(300, 64)
    out["volume_rendering"] = lumivox.volume_rendering_cuda(sigma, colors, deltas)
    out["expf"] = c_expf(-(sigma * deltas))
    out["encoding"] = lumivox.positional_encoding_cuda(uniform(500 * 3, 13, -4.0, 4.0).view(500, 3), 10)
    return out


def c_expf(x):
    """The C library's expf on every element (the compositing's own function)."""
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.expf.restype = ctypes.c_float
    libm.expf.argtypes = [ctypes.c_float]
    return torch.tensor([libm.expf(v) for v in x.flatten().tolist()], dtype=torch.float32)


def read(path):
    with open(path) as f:
        return dict(line.rstrip("\n").split(" ", 1) for line in f if line.strip())


def compare(path_a, path_b):
    a, b = read(path_a), read(path_b)
    failed = 0
    for name in FIXED + INFORMATIVE:
        if a.get(name) is not None and a.get(name) == b.get(name):
            verdict = "identical"
        elif name in INFORMATIVE:
            verdict = "differs (expf, sinf or cosf; allowed)"
        else:
            verdict = "DIFFERS"
            failed += 1
        print(f"{name:18s} {verdict}")
    print(f"{len(FIXED) - failed} passed, {failed} failed")
    return failed == 0


def main():
    if sys.argv[1:2] == ["--compare"]:
        sys.exit(0 if compare(sys.argv[2], sys.argv[3]) else 1)
    for name, t in results().items():
        print(name, digest(t))


if __name__ == "__main__":
    main()
