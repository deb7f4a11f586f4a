"""Property-based fuzzing of all nine functions.

Whatever a caller passes, a call either returns the documented result (shape,
dtype, device, and values equal to a small reference) or raises a Python
exception of an expected kind whose message names the function or the
argument.  Inputs are drawn from shapes with 0 and 1 in every dimension, too
few and too many dimensions, five dtypes beside float32, non-contiguous
views, and scalars at the edges of the int32 and float32 ranges.

Each test states which inputs are valid; a valid input must return, an
invalid one must raise.  The example counts are fixed and the generator is
derandomised, so a run is repeatable.
"""
import math

import pytest
import torch
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import lumivox
from backend import generator
from reference import fmaf

# The loss keeps its documented message for images of different sizes.
DOCUMENTED_LOSS_MESSAGE = "Images must have the same dimensions"
EXPECTED_ERRORS = (RuntimeError, ValueError, TypeError, IndexError)
INT_EDGES = [0, 1, 2, 3, 255, 256, 257, -1, -2, 2**31 - 1, 2**31 - 255, -(2**31)]
FLOAT_EDGES = [0.0, -0.0, 1.0, -1.0, 2.5, 1e-40, 3.4e38, -3.4e38, math.inf, -math.inf, math.nan]
FUZZ = settings(max_examples=400, deadline=None, derandomize=True, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much,
                                       HealthCheck.data_too_large])
DTYPES = [torch.float32] * 10 + [torch.float16, torch.float64, torch.int32, torch.int64, torch.bool]

stats = {"calls": 0, "refused": 0, "kinds": {}}


def small_ints(lo=0, hi=6):
    """Mostly small valid values, sometimes an edge of the int32 range."""
    return st.one_of(st.integers(lo, hi), st.integers(lo, hi), st.integers(lo, hi),
                     st.sampled_from(INT_EDGES))


@st.composite
def tensors(draw, min_dims=0, max_dims=3, dims=None, dtypes=None, float_values=False):
    """A tensor with a drawn shape, dtype and memory layout."""
    ndim = draw(st.integers(min_dims, max_dims)) if dims is None else len(dims)
    shape = [draw(st.sampled_from([0, 1, 1, 2, 3, 5, 17])) if dims is None or dims[i] is None
             else dims[i] for i in range(ndim)]
    dtype = draw(st.sampled_from(dtypes or DTYPES))
    layout = draw(st.sampled_from(["contiguous"] * 3 + ["transposed", "stepped", "expanded"]))
    g = generator(draw(st.integers(0, 2**16)))
    if layout == "stepped":
        base = torch.randn([2 * s for s in shape] or [], generator=g)
        t = base[tuple(slice(None, None, 2) for _ in shape)] if shape else base
    elif layout == "transposed" and ndim >= 2:
        t = torch.randn(shape[::-1], generator=g).transpose(0, ndim - 1)
    elif layout == "expanded" and ndim >= 1:
        t = torch.randn([1] + shape[1:], generator=g).expand(shape)
    else:
        t = torch.randn(shape, generator=g)
    if float_values and t.numel() and draw(st.booleans()):
        # Sprinkle edge values in place of some entries.
        flat = t.contiguous().reshape(-1).clone()
        for _ in range(draw(st.integers(1, 3))):
            flat[draw(st.integers(0, flat.numel() - 1))] = draw(st.sampled_from(FLOAT_EDGES))
        t = flat.reshape(t.shape) if layout != "expanded" else flat.reshape(t.shape)
    if dtype == torch.bool:
        return t > 0
    if dtype in (torch.int32, torch.int64):
        return (t * 3).round().clamp(-100, 100).to(dtype)
    return t.to(dtype)


def call(fn, *args, valid):
    """Calls fn; an invalid call must raise an expected error naming the function
    or an argument, a valid one must return.  Returns the result or None."""
    stats["calls"] += 1
    try:
        result = fn(*args)
    except EXPECTED_ERRORS as e:
        stats["refused"] += 1
        kind = type(e).__name__
        stats["kinds"][kind] = stats["kinds"].get(kind, 0) + 1
        assert not valid, f"valid call refused: {e}"
        assert fn.__name__ in str(e) or str(e) == DOCUMENTED_LOSS_MESSAGE, \
            f"message does not name the function: {e}"
        return None
    assert valid, "invalid input accepted"
    return result


def is_f32(*ts):
    return all(t.dtype == torch.float32 for t in ts)


def f32(t):
    return t.float().double()


def assert_same(actual, expected, rtol=0.0, atol=0.0):
    assert actual.shape == expected.shape
    torch.testing.assert_close(actual, expected.to(actual.dtype), rtol=rtol, atol=atol, equal_nan=True)


# ---- the nine functions ---------------------------------------------------

@FUZZ
@given(K=tensors(dtypes=DTYPES + [torch.complex64], float_values=True), h=small_ints(), w=small_ints())
def test_generate_rays(K, h, w):
    valid = (not K.is_complex() and K.dim() >= 2 and K.shape[0] >= 2 and K.shape[1] >= 3
             and K[0][0].numel() == 1 and h >= 0 and w >= 0 and 3 * h * w <= 2**31 - 1)
    out = call(lumivox.generate_rays_cuda, K, h, w, valid=valid)
    if out is None:
        return
    o, d = out
    assert o.shape == d.shape == (h * w, 3) and o.dtype == d.dtype == torch.float32
    assert torch.equal(o, torch.zeros(h * w, 3))
    fx, fy, cx, cy = (f32(K[i][j].double().reshape(())) for i, j in ((0, 0), (1, 1), (0, 2), (1, 2)))
    i = torch.arange(h * w)
    r = (i // w).double() if w else i.double()
    c = (i % w).double() if w else i.double()
    x, y = f32(f32(c - cx) / fx), f32(f32(r - cy) / fy)
    n = f32(torch.sqrt(f32(fmaf(x, x, f32(y * y)).double() + 1.0)))
    assert_same(d, torch.stack([x / n, y / n, 1.0 / n], 1))


@FUZZ
@given(x=tensors(float_values=True) | tensors(2, 2, dtypes=[torch.float32], float_values=True),
       L=small_ints(0, 5))
def test_positional_encoding(x, L):
    N = x.shape[0] if x.dim() >= 1 else 0
    D = x.shape[1] if x.dim() >= 2 else 0
    valid = (x.dim() == 2 and is_f32(x) and 0 <= L and 2 * L * D <= 2**31 - 1
             and N * 2 * L * D <= 2**31 - 1)
    out = call(lumivox.positional_encoding_cuda, x, L, valid=valid)
    if out is None:
        return
    assert out.shape == (N, 2 * L * D) and out.dtype == torch.float32
    flat = x.contiguous().reshape(-1)[: N * D].reshape(N, D).double()
    cols = []
    for i in range(L if N * D else 0):
        a = f32(flat * f32(torch.tensor(2.0**i)))  # 2^i is +inf in float32 from i = 128
        cols += [torch.sin(a), torch.cos(a)]
    expected = torch.cat(cols, 1) if cols else torch.zeros(N, 2 * L * D, dtype=torch.float64)
    # Accurate sinf/cosf: within an ulp or two of the float64 value of the same argument.
    assert_same(out, expected, rtol=2.5e-7, atol=1.5e-7)


@FUZZ
@given(near=st.sampled_from(FLOAT_EDGES) | st.floats(-10, 10), far=st.sampled_from(FLOAT_EDGES)
       | st.floats(-10, 10), n=small_ints(0, 300), stratified=st.booleans())
def test_stratified_and_uniform(near, far, n, stratified):
    fn = lumivox.stratified_sampling_cuda if stratified else lumivox.uniform_sampling_cuda
    size = n - 1 if stratified else n
    valid = size >= 0 and n <= 2**31 - 256
    out = call(fn, near, far, n, valid=valid)
    if out is None:
        return
    assert out.shape == (size,) and out.dtype == torch.float32
    nr, fr = (torch.tensor(v, dtype=torch.float32) for v in (near, far))
    if stratified:
        b = torch.linspace(nr.item(), fr.item(), n)
        expected = f32(f32(b[:-1].double() + b[1:].double()) * 0.5)
    else:
        t = torch.arange(n, dtype=torch.float64)
        d = f32(fr.double() - nr.double())
        expected = f32(f32(f32(d * f32(t)) / float(n - 1) if n > 1 else f32(d * t) / 0.0) + nr.double())
    assert_same(out, expected)


@st.composite
def weights_and_depths(draw):
    """Well-formed half of the time; otherwise anything may be off."""
    m = draw(st.sampled_from([0, 1, 2, 3, 7, 64]))
    if draw(st.booleans()):
        depths = draw(tensors(dims=[max(m, 1)], dtypes=[torch.float32]))
        w = draw(tensors(dims=[max(m, 1)], dtypes=[torch.float32], float_values=True)).abs()
        return depths, w
    w = draw(tensors(dims=draw(st.sampled_from([[m], [m + 1], [max(m - 1, 0)], [m, 2], []])),
                     float_values=True))
    if w.dtype.is_floating_point and draw(st.booleans()):
        w = w.abs()
    return draw(tensors(dims=draw(st.sampled_from([[m], [m], [m, 1]])))), w


@FUZZ
@given(dw=weights_and_depths(), n=small_ints(0, 600), hierarchical=st.booleans())
def test_random_samplers(dw, n, hierarchical):
    depths, w = dw
    M = depths.shape[0]
    weights_ok = w.dim() == 1 and is_f32(w) and w.shape[0] >= 1 and n >= 0 and n <= 2**31 - 256
    if hierarchical:
        valid = weights_ok and depths.dim() == 1 and is_f32(depths) and w.shape[0] >= M
        out = call(lumivox.hierarchical_sampling_cuda, depths, w, n, valid=valid)
    else:
        valid = weights_ok
        M = w.shape[0] if w.dim() >= 1 else 0
        out = call(lumivox.inverse_transform_sampling_cuda, w, n, valid=valid)
    if out is None:
        return
    assert out.shape == (n,)
    assert out.dtype == (torch.float32 if hierarchical else torch.int32)
    if n == 0:
        return
    # Which indices could have been drawn, from the CDF as the operation builds it.
    cdf = torch.cumsum(w, 0)
    cdf = cdf / cdf[-1]
    reachable = torch.zeros(max(M, 1), dtype=torch.bool)
    reachable[0] = True
    for i in range(1, M):
        prev = cdf[i - 1].item()
        reachable[i] = not (prev >= 1.0) and not math.isnan(prev) and (
            i == M - 1 or not (cdf[i].item() <= prev))
    if hierarchical:
        allowed = depths.contiguous()[reachable[:M]] if M else depths
        assert torch.isin(out, allowed).all() or (M == 1 and torch.equal(out, depths[0].expand(n)))
    else:
        assert ((out >= 0) & (out < max(M, 1))).all()
        assert reachable[out.long()].all()


@st.composite
def network_args(draw):
    M = draw(st.sampled_from([0, 1, 2, 17, 33]))
    ka, kb = draw(st.sampled_from([0, 1, 3])), draw(st.sampled_from([0, 2, 5]))
    well_formed = draw(st.booleans())
    pick = (lambda good, *bad: good) if well_formed else \
        (lambda good, *bad: draw(st.sampled_from([good, good, *bad])))  # noqa: E731
    dtypes = [torch.float32] if well_formed else None
    a = draw(tensors(dims=pick([M, ka], [M], [M, ka, 1]), dtypes=dtypes, float_values=True))
    b = draw(tensors(dims=pick([M, kb], [M + 1, kb]), dtypes=dtypes, float_values=True))
    width, layers = ka + kb, []
    for _ in range(draw(st.integers(0, 3))):
        out = draw(st.sampled_from([1, 4, 17]))
        rows = pick(width, width + 1, max(width - 1, 0))
        layers.append(draw(tensors(dims=pick([rows, out], [rows], [rows, out, 1]), dtypes=dtypes,
                                   float_values=True)))
        width = out
    return a, b, layers


@FUZZ
@given(args=network_args())
def test_mlp_network(args):
    a, b, layers = args
    valid = (a.dim() == 2 and b.dim() == 2 and a.shape[0] == b.shape[0] and is_f32(a, b)
             and all(w.dim() == 2 and is_f32(w) for w in layers))
    width = a.shape[-1] + b.shape[-1] if valid else 0
    for w in layers if valid else []:
        valid = valid and w.shape[0] == width
        width = w.shape[1]
    out = call(lumivox.mlp_network_cuda, a, b, layers, valid=valid)
    if out is None:
        return
    x = torch.cat([a, b], -1)
    for w in layers:
        # Ascending-k fused multiply-adds from 0, then fmaxf(0, .) (NaN -> 0).
        acc = torch.zeros(x.shape[0], w.shape[1])
        for k in range(x.shape[1]):
            acc = fmaf(x[:, k:k + 1].expand_as(acc), w[k:k + 1, :].expand_as(acc), acc)
        x = torch.where(torch.isnan(acc), torch.zeros_like(acc), acc.clamp_min(0.0))
    assert out.dtype == torch.float32
    assert_same(out, x)


@st.composite
def compositing_args(draw):
    N, S = draw(st.sampled_from([0, 1, 3, 5])), draw(st.sampled_from([0, 1, 2, 7]))
    well_formed = draw(st.booleans())
    pick = (lambda good, *bad: good) if well_formed else \
        (lambda good, *bad: draw(st.sampled_from([good, good, *bad])))  # noqa: E731
    dtypes = [torch.float32] if well_formed else None
    sigma = draw(tensors(dims=pick([N, S], [N], [N, S, 1]), dtypes=dtypes, float_values=True))
    colours = draw(tensors(dims=pick([N, S, 3], [N * S, 3], [N, S, 2], [N, 3, S], [N, S, 4]),
                           dtypes=dtypes, float_values=True))
    deltas = draw(tensors(dims=pick([N, S], [N * S], [max(N * S - 1, 0)], [N * S + 1]), dtypes=dtypes,
                          float_values=True))
    return sigma, colours, deltas


@FUZZ
@given(args=compositing_args())
def test_volume_rendering(args):
    sigma, colours, deltas = args
    N = sigma.shape[0] if sigma.dim() >= 1 else 0
    S = sigma.shape[1] if sigma.dim() >= 2 else 0
    valid = (sigma.dim() == 2 and is_f32(sigma, colours, deltas)
             and colours.shape in ((N, S, 3), (N * S, 3), (N * S * 3,))
             and deltas.numel() == N * S)
    out = call(lumivox.volume_rendering_cuda, sigma, colours, deltas, valid=valid)
    if out is None:
        return
    assert out.shape == (N, 3) and out.dtype == torch.float32
    s = sigma.contiguous().reshape(-1)[: N * S].reshape(N, S).double()
    c = colours.contiguous().reshape(-1)[: N * S * 3].reshape(N, S, 3).double()
    d = deltas.contiguous().reshape(-1)[: N * S].reshape(N, S).double()
    alpha = 1.0 - torch.exp(-(s * d))
    trans = torch.cumprod(torch.cat([torch.ones(N, 1, dtype=torch.float64), 1.0 - alpha + 1e-10], 1), 1)
    expected = ((trans[:, :-1] * alpha)[..., None] * c).sum(1) if S else torch.zeros(N, 3, dtype=torch.float64)
    # float32 steps against float64: relative error grows with the sample count.
    finite = torch.isfinite(expected).all(1) & (expected.abs() < 1e30).all(1)
    if finite.any():
        torch.testing.assert_close(out[finite].double(), expected[finite], rtol=1e-4, atol=1e-5)


@FUZZ
@given(a=tensors(float_values=True), b=tensors(float_values=True), same=st.booleans(),
       float32=st.booleans())
def test_rendering_loss(a, b, same, float32):
    if float32:
        a, b = a.float(), b.float()
    if same:
        b = torch.full(a.shape, b.reshape(-1)[0].item() if b.numel() else 0, dtype=b.dtype)
    valid = a.shape == b.shape and is_f32(a, b)
    out = call(lumivox.rendering_loss_cuda, a, b, valid=valid)
    if out is None:
        return
    assert out.shape == (1,) and out.dtype == torch.float32 and not out.requires_grad
    expected = ((a.double() - b.double()) ** 2).mean()
    if torch.isfinite(expected) and expected < 1e30:
        torch.testing.assert_close(out[0].double(), expected, rtol=1e-5, atol=1e-6)
    elif a.numel() == 0:
        assert torch.isnan(out).all()


def test_mismatched_images_use_the_documented_message():
    with pytest.raises(RuntimeError, match="Images must have the same dimensions"):
        lumivox.rendering_loss_cuda(torch.zeros(2, 3), torch.zeros(3, 2))


@pytest.fixture(scope="module", autouse=True)
def report_counts():
    yield
    print(f"\nfuzz: {stats['calls']} calls, {stats['refused']} refused {stats['kinds']}")
