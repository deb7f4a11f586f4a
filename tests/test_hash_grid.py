"""The multiresolution hash-grid encoding and its deterministic gradient for
the table, against a float64 reference and a float32 model of the fixed
arithmetic, bit for bit."""
import math
import os
import platform

import numpy as np
import pytest
import torch

import lumivox_autograd as la
from backend import DEVICE, generator
from conftest import ROOT, build_cpp_test, host_only, run_cpp_test

PRIMES = (1, 2654435761, 805459861)


def resolutions(levels, base, scale):
    return [math.floor(base * math.pow(scale, level)) for level in range(levels)]


def corners(points, R, T, dtype):
    """Entries [N, 8] and weights [N, 8] of each point's cell at resolution R.
    p = x * R is float32 as the formulas say, so cell and fraction are exact;
    the weights are computed in `dtype` (float32: the kernels' arithmetic;
    float64: the reference's)."""
    x = np.nan_to_num(points.astype(np.float32), nan=0.0).clip(0, 1)
    p = x * np.float32(R)
    cell = np.minimum(np.floor(p), R - 1)
    frac = (p - cell).astype(dtype)
    cell = cell.astype(np.int64)
    dense = (R + 1) ** 3 <= T
    entries, weights = [], []
    for b in range(8):
        bits = np.array([b & 1, (b >> 1) & 1, (b >> 2) & 1])
        vertex = cell + bits
        if dense:
            entry = vertex[:, 0] + (R + 1) * (vertex[:, 1] + (R + 1) * vertex[:, 2])
        else:
            h = [(vertex[:, d] * PRIMES[d]) & 0xFFFFFFFF for d in range(3)]
            entry = (h[0] ^ h[1] ^ h[2]) % T
        w = np.where(bits == 1, frac, dtype(1) - frac)
        entries.append(entry)
        weights.append((w[:, 0] * w[:, 1]) * w[:, 2])
    return np.stack(entries, 1), np.stack(weights, 1)


def fma32(a, b, c):
    """float32 fused multiply-add, exactly: a * b is exact in float64, the
    sum's error is recovered (two-sum) and the float64 sum is rounded to odd
    before its one rounding to float32."""
    a, b, c = (np.asarray(v, np.float32).astype(np.float64) for v in (a, b, c))
    p = a * b
    s = p + c
    bb = s - p
    err = (p - (s - bb)) + (c - bb)
    bits = s.view(np.int64)
    nudge = (err != 0) & ((bits & 1) == 0)
    s = np.where(nudge, np.nextafter(s, np.where(err > 0, np.inf, -np.inf)), s)
    return s.astype(np.float32)


def model_forward(points, table, base, scale):
    """The kernels' arithmetic in float32, in their order."""
    L, T, F = table.shape
    out = np.zeros((len(points), L, F), np.float32)
    for level, R in enumerate(resolutions(L, base, scale)):
        entries, weights = corners(points, R, T, np.float32)
        acc = np.zeros((len(points), F), np.float32)
        for b in range(8):
            acc = fma32(weights[:, b, None], table[level][entries[:, b]], acc)
        out[:, level] = acc
    return out.reshape(len(points), L * F)


def model_backward(grad, points, shape, base, scale):
    """Per entry, the fused multiply-add chain over its (n, b) in ascending
    order: contributions ranked within their entry, one rank per round."""
    L, T, F = shape
    grad = grad.reshape(len(points), L, F)
    out = np.zeros(shape, np.float32)
    for level, R in enumerate(resolutions(L, base, scale)):
        entries, weights = corners(points, R, T, np.float32)
        keys = entries.reshape(-1)
        order = np.argsort(keys, kind="stable")  # (n, b) ascending within an entry
        sorted_keys = keys[order]
        first = np.searchsorted(sorted_keys, sorted_keys, side="left")
        rank = np.empty_like(order)
        rank[order] = np.arange(len(order)) - first
        g = np.repeat(grad[:, level], 8, axis=0)  # row 8n + b holds grad[n, level]
        w = weights.reshape(-1)
        for r in range(rank.max() + 1 if len(rank) else 0):
            pick = rank == r
            e = keys[pick]
            out[level, e] = fma32(w[pick, None], g[pick], out[level, e])
    return out


def reference(points, table, base, scale):
    """The encoding in float64 (cells and fractions too), differentiable in
    the table through torch's autograd."""
    L, T, F = table.shape
    columns = []
    for level, R in enumerate(resolutions(L, base, scale)):
        entries, weights = corners(points.cpu().numpy(), R, T, np.float64)
        rows = table[level][torch.from_numpy(entries)]  # [N, 8, F]
        columns.append((torch.from_numpy(weights)[..., None] * rows).sum(1))
    return torch.cat(columns, 1) if columns else table.new_zeros(len(points), 0)


def special_points(R):
    """Corners and faces of the cube, points on cell faces of a level of
    resolution R, coordinates outside [0, 1] and non-finite ones."""
    face = [k / R for k in range(R + 1)]
    pts = [[0, 0, 0], [1, 1, 1], [1, 0, 1], [0, 1, 0.5], [face[1], face[-2], 0.5],
           [face[R // 2], face[1], face[-1]], [-0.25, 1.5, 0.5], [math.nan, 0.3, 1.0],
           [0.2, math.inf, -math.inf], [1 - 2 ** -24, 2 ** -30, 0.5]]
    return torch.tensor(pts, dtype=torch.float32)


def make_case(n, shape, base, seed):
    g = generator(seed)
    L, T, F = shape
    table = torch.rand(shape, generator=g, device=DEVICE) * 2 - 1
    points = torch.rand(n, 3, generator=g, device=DEVICE)
    points = torch.cat([special_points(max(int(base), 1)).to(DEVICE), points])
    return points, table


# (points, [L, T, F], base resolution, per-level scale): dense levels only; a
# T that is not a power of two with dense coarse levels and hashed fine ones;
# hashed levels of a tiny table (collisions within a cell); one entry.
CASES = [
    (300, (3, 4096, 2), 2.0, 2.0),
    (500, (6, 1000, 3), 3.0, 1.5),
    (400, (4, 37, 1), 8.0, 1.38),
    (200, (2, 1, 2), 5.0, 3.0),
    (2000, (8, 2 ** 14, 2), 16.0, 1.7),
]


@pytest.mark.parametrize("n,shape,base,scale", CASES)
def test_forward_and_gradient(n, shape, base, scale):
    points, table = make_case(n, shape, base, seed=n)
    grad = torch.randn(len(points), shape[0] * shape[2], generator=generator(1), device=DEVICE)
    leaf = table.clone().requires_grad_()
    out = la.hash_grid_encoding(points, leaf, base, scale)
    grad_table, = torch.autograd.grad(out, leaf, grad)

    p, t, g = points.cpu().numpy(), table.cpu().numpy(), grad.cpu().numpy()
    # The fixed float32 arithmetic, bit for bit.
    assert np.array_equal(out.detach().cpu().numpy(), model_forward(p, t, base, scale))
    assert np.array_equal(grad_table.cpu().numpy(), model_backward(g, p, shape, base, scale))

    # float64 weights and sums: values are sums of 8 products of weights and
    # entries in [-1, 1]; the gradients sums of up to thousands of terms.
    ref_leaf = table.cpu().double().requires_grad_()
    ref = reference(points.cpu(), ref_leaf, base, scale)
    ref_grad, = torch.autograd.grad(ref, ref_leaf, grad.cpu().double())
    torch.testing.assert_close(out.detach().cpu().double(), ref, rtol=0, atol=2e-6)
    scale_g = ref_grad.abs().max().item()
    torch.testing.assert_close(grad_table.cpu().double(), ref_grad, rtol=0, atol=4e-6 * scale_g)


def test_nan_points_count_as_zero():
    table = torch.rand(3, 500, 2, generator=generator(3), device=DEVICE)
    nan = torch.tensor([[math.nan, 0.4, math.nan]], device=DEVICE)
    zero = torch.tensor([[0.0, 0.4, 0.0]], device=DEVICE)
    assert torch.equal(la.hash_grid_encoding(nan, table, 4, 2.0),
                       la.hash_grid_encoding(zero, table, 4, 2.0))


def run_at_threads(threads, fn):
    previous = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        return fn()
    finally:
        torch.set_num_threads(previous)


@pytest.mark.parametrize("shape", [(16, 3001, 2), (1, 2 ** 12, 4), (3, 5, 1)])
def test_same_bits_at_any_thread_count_and_schedule(shape):
    # Many points per entry, so that every entry's sum has a long chain.
    points = torch.rand(6000, 3, generator=generator(4), device=DEVICE)
    table = torch.randn(shape, generator=generator(5), device=DEVICE)
    grad = torch.randn(6000, shape[0] * shape[2], generator=generator(6), device=DEVICE)
    args = (points, table, 4.0, 1.5)

    def run():
        return (torch.ops.lumivox.hash_grid_encoding(*args),
                torch.ops.lumivox.hash_grid_encoding_backward(grad, *args))

    results = [run_at_threads(t, run) for t in (1, 2, 4)]
    for out, grad_table in results[1:]:
        assert torch.equal(out, results[0][0])
        assert torch.equal(grad_table, results[0][1])
    # The GPU's schedule (stable sort by entry, then one sum per entry).
    assert torch.equal(torch.ops.lumivox._hash_grid_encoding_backward_sorted(grad, *args),
                       results[0][1])


@pytest.mark.parametrize("n,shape", [(0, (4, 64, 2)), (7, (0, 64, 2)), (7, (3, 64, 0))])
def test_empty(n, shape):
    points = torch.rand(n, 3, device=DEVICE)
    table = torch.rand(shape, device=DEVICE, requires_grad=True)
    out = la.hash_grid_encoding(points, table, 4, 1.5)
    assert out.shape == (n, shape[0] * shape[2])
    grad_table, = torch.autograd.grad(out.sum(), table, allow_unused=True)
    assert grad_table is None or (grad_table.shape == shape and not grad_table.any())


def test_points_get_no_gradient():
    points = torch.rand(10, 3, device=DEVICE, requires_grad=True)
    table = torch.rand(2, 100, 2, device=DEVICE, requires_grad=True)
    out = la.hash_grid_encoding(points, table, 4, 2.0)
    grad_points, grad_table = torch.autograd.grad(out.sum(), (points, table), allow_unused=True)
    assert grad_points is None and grad_table.abs().sum() > 0


def bad_cases():
    p, t = torch.rand(4, 3), torch.rand(2, 64, 2)
    big_points = torch.zeros(1, 3).expand(2 ** 27, 3)
    return [
        ((p.double(), t, 4, 1.5), TypeError, "points must be a float32"),
        ((p, t.half(), 4, 1.5), TypeError, "table must be a float32"),
        ((torch.rand(4, 2), t, 4, 1.5), ValueError, r"points must have shape \[N, 3\]"),
        ((p, torch.rand(64, 2), 4, 1.5), ValueError, r"table must be 3-D \[L, T, F\]"),
        ((p, torch.rand(2, 0, 2), 4, 1.5), ValueError, r"table must hold at least one entry per level"),
        ((p, t, 0.5, 1.5), ValueError, r"level 0's resolution floor\(.*\) = 0 is outside"),
        ((p, t, 4, 0.2), ValueError, r"level 1's resolution .* = 0 is outside"),
        ((p, t, 2.0 ** 21 + 1, 1.0), ValueError, r"level 0's resolution .* = 2097153 is outside"),
        ((p, t, 2.0 ** 20, 3.0), ValueError, r"level 1's resolution .* = 3145728 is outside"),
        ((p, t, math.nan, 1.5), ValueError, r"level 0's resolution .* = nan is outside"),
        ((big_points, torch.zeros(1).expand(16, 1, 1), 4, 1.5), ValueError,
         r"the number of \(point, level\) pairs N \* L is 2147483648"),
        ((big_points[:2 ** 26], torch.zeros(1).expand(16, 1, 2), 4, 1.5), ValueError,
         r"the result's element count N \* L \* F is 2147483648"),
        ((p, torch.zeros(1).expand(2, 2 ** 30, 1), 4, 1.5), ValueError,
         r"the table's element count L \* T \* F is 2147483648"),
    ]


@pytest.mark.parametrize("args,error,message", bad_cases())
def test_refuses(args, error, message):
    args = tuple(a.to(DEVICE) if isinstance(a, torch.Tensor) else a for a in args)
    with pytest.raises(error, match="hash_grid_encoding: " + message):
        torch.ops.lumivox.hash_grid_encoding(*args)


def test_refuses_tensors_on_two_devices():
    points, table = torch.rand(4, 3, device=DEVICE), torch.rand(2, 8, 2, device=DEVICE)
    with pytest.raises(RuntimeError, match="hash_grid_encoding: table must be on meta"):
        la.hash_grid_encoding(points.to("meta"), table, 4, 1.5)
    with pytest.raises(RuntimeError, match="hash_grid_encoding: table must be on"):
        la.hash_grid_encoding(points, table.to("meta"), 4, 1.5)


def test_backward_refuses_a_bad_gradient():
    p, t = torch.rand(4, 3, device=DEVICE), torch.rand(2, 64, 2, device=DEVICE)
    for grad, error, message in ((torch.rand(4, 3), ValueError, "grad must have the encoding's"),
                                 (torch.rand(4, 4).double(), TypeError, "grad must be a float32")):
        with pytest.raises(error, match="hash_grid_encoding_backward: " + message):
            torch.ops.lumivox.hash_grid_encoding_backward(grad.to(DEVICE), p, t, 4, 1.5)


def opcheck_cases():
    cases = []
    for n, shape in ((9, (3, 100, 2)), (1, (1, 1, 1)), (0, (2, 10, 3))):
        points = torch.rand(n, 3, device=DEVICE)
        table = torch.rand(shape, device=DEVICE)
        grad = torch.rand(n, shape[0] * shape[2], device=DEVICE)
        cases.append(("hash_grid_encoding", (points, table.clone().requires_grad_(), 4.0, 1.5)))
        cases.append(("hash_grid_encoding_backward", (grad, points, table, 4.0, 1.5)))
        cases.append(("_hash_grid_encoding_backward_sorted", (grad, points, table, 4.0, 1.5)))
    return cases


@pytest.mark.parametrize("name,args", opcheck_cases(),
                         ids=[f"{n}-{i}" for i, (n, _) in enumerate(opcheck_cases())])
def test_opcheck(name, args):
    torch.library.opcheck(getattr(torch.ops.lumivox, name), args)


# As in test_grad_compile: the AOT-autograd backend under the sanitizers.
BACKEND = "aot_eager" if os.environ.get("LUMIVOX_SANITIZED") else "inductor"


def test_compiled_step_through_encoding_network_and_loss():
    g = generator(7)
    points = torch.rand(256, 3, generator=g, device=DEVICE)
    target = torch.rand(256, 4, generator=g, device=DEVICE)
    table = (torch.rand(4, 512, 2, generator=g, device=DEVICE) * 2e-2 - 1e-2).requires_grad_()
    weights = [(torch.randn(k, n, generator=g, device=DEVICE) * (2 / k) ** 0.5).requires_grad_()
               for k, n in ((8 + 3, 16), (16, 4))]

    def step(points, table, weights):
        features = la.hash_grid_encoding(points, table, 4, 1.5)
        out = la.mlp_network(features, points, weights, last_relu=False)
        return la.rendering_loss(out, target)

    loss = step(points, table, weights)
    grads = torch.autograd.grad(loss, [table, *weights])
    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True, backend=BACKEND)
    compiled_loss = compiled(points, table, weights)
    compiled_grads = torch.autograd.grad(compiled_loss, [table, *weights])
    # Only lumivox operators run, between them nothing for the compiler to fuse.
    assert torch.equal(compiled_loss, loss)
    for c, e in zip(compiled_grads, grads):
        assert e.abs().max() > 0 and torch.equal(c, e)


@host_only
@pytest.mark.skipif(platform.machine() != "x86_64",
                    reason="the vectorised paths it checks are x86-64 code")
def test_host_paths_give_the_kernels_bits(tmp_path):
    binary = build_cpp_test(tmp_path / "hash_grid_paths_test",
                            [ROOT / "tests" / "hash_grid_paths_test.cpp",
                             ROOT / "csrc" / "runtime" / "host_runtime.cpp",
                             ROOT / "csrc" / "runtime" / "host_random.cpp"])
    run_cpp_test(binary)
