"""Per-ray depths: stratified between each ray's near and far, and importance
sampling from each ray's coarse weights, both drawing from per-ray Philox
streams."""
import math

import numpy as np
import pytest
import torch

import lumivox_autograd as la
import philox_reference as philox
from backend import DEVICE, generator
from reference import fmaf


def uniforms(seed, offset, rays, count):
    """The draws the samplers make: [rays, count] float32 (see philox_reference)."""
    return torch.as_tensor(philox.ray_uniforms(seed, offset, rays, count), device=DEVICE)


def ray_bounds(n, seed=0):
    g = generator(seed)
    near = torch.rand(n, generator=g) * 2.0
    far = near + torch.rand(n, generator=g) * 5.0
    far[:3] = near[:3]  # rays of zero length are allowed
    return near, far


# ---- stratified_depths -------------------------------------------------------

@pytest.mark.parametrize("jitter", [False, True])
@pytest.mark.parametrize("rays,samples", [(1, 1), (300, 7), (257, 64)])
def test_stratified_matches_float32_formula(jitter, rays, samples):
    near, far = ray_bounds(rays)
    out = la.stratified_depths(near, far, samples, jitter=jitter, seed=11, offset=5)
    assert out.shape == (rays, samples) and out.dtype == torch.float32
    u = uniforms(11, 5, rays, samples) if jitter else torch.full((rays, samples), 0.5)
    step = (far - near) / samples
    position = torch.arange(samples, dtype=torch.float32) + u  # one float32 rounding
    expected = fmaf(position, step[:, None].expand_as(position), near[:, None].expand_as(position))
    assert torch.equal(out, expected)
    # Every depth lies in its own interval (to float32 rounding of the bounds).
    edges = torch.lerp(near.double()[:, None], far.double()[:, None],
                       torch.arange(samples + 1, dtype=torch.float64) / samples)
    slack = 4e-7 * far.double()[:, None]
    assert (out.double() >= edges[:, :-1] - slack).all() and (out.double() <= edges[:, 1:] + slack).all()


def test_stratified_draws_are_reproducible_and_move_with_seed_and_offset():
    near, far = ray_bounds(64)
    draw = lambda seed, offset: la.stratified_depths(near, far, 16, jitter=True,  # noqa: E731
                                                      seed=seed, offset=offset)
    a = draw(3, 0)
    assert torch.equal(a, draw(3, 0))
    # Another offset or seed draws new numbers on every ray with a length.
    for other in (draw(3, 1), draw(4, 0), draw(-3, 0)):
        assert (other[3:] != a[3:]).all(dim=1).float().mean() > 0.9
    # Ray i does not depend on how many rays there are.
    assert torch.equal(la.stratified_depths(near[:10], far[:10], 16, jitter=True, seed=3), a[:10])


@pytest.mark.parametrize("rays,samples", [(0, 8), (5, 0), (0, 0)])
def test_stratified_empty(rays, samples):
    near = torch.zeros(rays)
    out = la.stratified_depths(near, near + 1.0, samples, jitter=True)
    assert out.shape == (rays, samples)


@pytest.mark.parametrize("jitter", [False, True])
def test_stratified_rays_without_interval_get_nan(jitter):
    # near > far or a NaN bound: that ray's depths are NaN, the others as usual.
    near = torch.tensor([0.0, 2.0, math.nan, 1.0, 1.0])
    far = torch.tensor([1.0, 1.0, 3.0, math.nan, 1.0])
    out = la.stratified_depths(near, far, 4, jitter=jitter, seed=2)
    assert out[1:4].isnan().all()
    # The other rays as usual: ray 0 as on its own, ray 4 (zero length) at 1.
    assert torch.equal(out[0], la.stratified_depths(near[:1], far[:1], 4, jitter=jitter, seed=2)[0])
    assert not out[0].isnan().any() and (out[4] == 1).all()


BAD_STRATIFIED = [
    ((torch.zeros(3), torch.ones(4), 4), {}, ValueError, "far must have near's shape"),
    ((torch.zeros(3, 1), torch.ones(3, 1), 4), {}, ValueError, "near must be 1-D"),
    ((torch.zeros(3, dtype=torch.float64), torch.ones(3), 4), {}, TypeError, "near must be a float32"),
    ((torch.zeros(3), torch.ones(3, dtype=torch.int32), 4), {}, TypeError, "far must be a float32"),
    ((torch.zeros(3), torch.ones(3), -1), {}, ValueError, "num_samples must not be negative"),
    ((torch.zeros(3), torch.ones(3), 4), {"offset": -1}, ValueError, "offset must lie in"),
    ((torch.zeros(3), torch.ones(3), 4), {"offset": 2 ** 32}, ValueError, "offset must lie in"),
    ((torch.zeros(1).expand(2 ** 16), torch.ones(1).expand(2 ** 16), 2 ** 15), {}, ValueError,
     "the result's element count N \\* S is 2147483648, above lumivox's limit of 2\\^31 - 1"),
]


@pytest.mark.parametrize("args,kwargs,error,message", BAD_STRATIFIED)
def test_stratified_refuses(args, kwargs, error, message):
    with pytest.raises(error, match="stratified_depths: " + message):
        la.stratified_depths(*args, **kwargs)


# ---- importance_depths -------------------------------------------------------

def pdf_weight(w):
    return torch.clamp(torch.nan_to_num(w.double(), nan=0.0), min=0.0) + 1e-5


def importance_positions(u, stratified):
    """The sorted positions in (0, 1] the sampler draws, in float64, from the same
    float32 uniforms U [N, n + 1] (the stratified positions use the first n)."""
    n = u.shape[1] - 1
    U = u.double()
    if stratified:
        return (torch.arange(n, dtype=torch.float64) + U[:, :n]) / n
    spacings = torch.cumsum(-torch.log(U), dim=1)  # exponential spacings
    return spacings[:, :n] / spacings[:, n:]


def cdf_of(edges, weights):
    w = pdf_weight(weights)
    cdf = torch.cat([torch.zeros_like(w[:, :1]), torch.cumsum(w, dim=1)], dim=1)
    return w, cdf / cdf[:, -1:]


def importance_reference(edges, weights, pos):
    """Inverse CDF with linear interpolation inside the interval, in float64."""
    w, cdf = cdf_of(edges, weights)
    S = w.shape[1]
    j = (torch.searchsorted(cdf, pos, right=True) - 1).clamp(0, S - 1)
    t = ((pos - cdf.gather(1, j)) / (cdf.gather(1, j + 1) - cdf.gather(1, j))).clamp(max=1.0)
    e = edges.double()
    lo, hi = e.gather(1, j), e.gather(1, j + 1)
    return lo + t * (hi - lo)


def cdf_at(edges, weights, depths):
    """The CDF at given depths (its inverse is importance_reference), in float64."""
    _, cdf = cdf_of(edges, weights)
    e = edges.double()
    j = (torch.searchsorted(e, depths.double(), right=True) - 1).clamp(0, e.shape[1] - 2)
    lo, hi = e.gather(1, j), e.gather(1, j + 1)
    c0, c1 = cdf.gather(1, j), cdf.gather(1, j + 1)
    return c0 + (depths.double() - lo) / (hi - lo) * (c1 - c0)


def coarse_rays(rays, samples, seed=0):
    g = generator(seed)
    edges = torch.cumsum(torch.rand(rays, samples + 1, generator=g) + 0.05, dim=1) + 1.0
    weights = torch.rand(rays, samples, generator=g) + 0.02
    weights[weights < 0.2] = 0.0  # empty intervals
    weights[0] = 0.0  # all empty: evenly spread
    if rays > 2 and samples > 1:
        weights[1, :] = 0.0
        weights[1, samples // 2] = 1.0  # one interval takes (nearly) everything
        weights[2, ::2] = -1.0  # negative weights count as zero
        weights[2, 1] = math.nan  # so does NaN
    return edges, weights


@pytest.mark.parametrize("stratified", [False, True])
@pytest.mark.parametrize("rays,samples,n", [(300, 64, 128), (5, 1, 9), (3, 5, 1)])
def test_importance_matches_float64_formula_given_the_draws(stratified, rays, samples, n):
    edges, weights = coarse_rays(rays, samples)
    out = la.importance_depths(edges, weights, n, stratified=stratified, seed=21, offset=8)
    assert out.shape == (rays, n) and out.dtype == torch.float32
    pos = importance_positions(uniforms(21, 8, rays, n + 1), stratified)
    # The kernel forms the positions, the CDF and the depth in float32 (running
    # sums of up to 129 and 64 terms, depths near 40), so its depths sit at CDF
    # values some float32 ulp from the float64 positions: measured worst 6.2e-6
    # over 2000 rays.
    assert (cdf_at(edges, weights, out) - pos).abs().max().item() < 2e-5
    # In depth that is a small fraction of the range, except where a position
    # falls in an interval of (near) zero weight, whose whole width maps to a
    # sliver of probability; those are left out of this bound.
    expected = importance_reference(edges, weights, pos)
    scale = (edges[:, -1] - edges[:, 0]).double()[:, None]
    w, _ = cdf_of(edges, weights)
    interval = (torch.searchsorted(edges.double(), expected, right=True) - 1).clamp(0, samples - 1)
    heavy = w.gather(1, interval) > 1e-3
    assert ((out.double() - expected).abs() / scale)[heavy].max().item() < 2e-5
    # Sorted per ray, and inside the coarse range.
    assert (out[:, 1:] >= out[:, :-1]).all()
    assert (out >= edges[:, :1]).all() and (out <= edges[:, -1:]).all()


def chi_square(counts, expected):
    return float(((counts - expected) ** 2 / expected).sum())


@pytest.mark.parametrize("stratified", [False, True])
def test_importance_draws_follow_the_weights(stratified):
    # 4096 rays share one coarse distribution; their 64 draws each are counted
    # per interval, and their positions inside the interval in 10 bins.
    rays, n = 4096, 64
    weights = torch.tensor([0.0, 1.0, 3.0, 0.5, 2.0, 0.0, 4.0, 1.5])
    edges = torch.tensor([0.0, 1.0, 1.5, 3.5, 4.0, 6.0, 6.5, 7.0, 9.0])
    out = la.importance_depths(edges.expand(rays, 9).contiguous(), weights.expand(rays, 8).contiguous(),
                               n, stratified=stratified, seed=5, offset=77)
    interval = torch.searchsorted(edges, out.flatten(), right=True).clamp(1, 8) - 1
    p = pdf_weight(weights)
    p = p / p.sum()
    counts = torch.bincount(interval, minlength=8).double()
    expected = p * out.numel()
    occupied = expected > 5  # the empty intervals expect ~0.5 draws each
    stat = chi_square(counts[occupied], expected[occupied] * counts[occupied].sum()
                      / expected[occupied].sum())
    # 99.9% point of chi-square with 5 degrees of freedom: 20.52.
    assert stat < 20.52, (stat, counts, expected)
    assert counts[~occupied].sum() < 30
    # Linear inside each interval: the position within it is uniform.
    lo, hi = edges[interval], edges[interval + 1]
    frac = ((out.flatten() - lo) / (hi - lo)).clamp(0, 0.999999)
    bins = torch.bincount((frac * 10).long(), minlength=10).double()
    # 99.9% point with 9 degrees of freedom: 27.88.
    assert chi_square(bins, torch.full((10,), out.numel() / 10.0)) < 27.88


def test_importance_reproducible_and_offset_moves_draws():
    edges, weights = coarse_rays(50, 16)
    a = la.importance_depths(edges, weights, 32, seed=1, offset=2)
    assert torch.equal(a, la.importance_depths(edges, weights, 32, seed=1, offset=2))
    b = la.importance_depths(edges, weights, 32, seed=1, offset=3)
    assert (a != b).any(dim=1).all()


@pytest.mark.parametrize("rays,n", [(0, 8), (4, 0)])
def test_importance_empty(rays, n):
    edges, weights = coarse_rays(max(rays, 1), 6)
    out = la.importance_depths(edges[:rays], weights[:rays], n, stratified=True)
    assert out.shape == (rays, n)


BAD_IMPORTANCE = [
    ((torch.zeros(4, 5), torch.ones(4, 5), 8), {}, ValueError, "edges must have shape \\[N, S \\+ 1\\]"),
    ((torch.zeros(4, 6), torch.ones(5, 5), 8), {}, ValueError, "edges must have shape"),
    ((torch.zeros(4, 1), torch.ones(4, 0), 8), {}, ValueError, "weights must hold at least one interval"),
    ((torch.zeros(4, 6), torch.ones(4, 5, 1), 8), {}, ValueError, "weights must be 2-D"),
    ((torch.zeros(4, 6), torch.ones(4, 5, dtype=torch.float64), 8), {}, TypeError,
     "weights must be a float32"),
    ((torch.zeros(4, 6, dtype=torch.float16), torch.ones(4, 5), 8), {}, TypeError,
     "edges must be a float32"),
    ((torch.zeros(4, 6), torch.ones(4, 5), -2), {}, ValueError, "num_samples must not be negative"),
    ((torch.zeros(4, 6), torch.ones(4, 5), 8), {"offset": 2 ** 40}, ValueError, "offset must lie in"),
    ((torch.zeros(1).expand(2 ** 16, 2), torch.ones(1).expand(2 ** 16, 1), 2 ** 15), {}, ValueError,
     "the result's element count N \\* num_samples is 2147483648, above lumivox's limit"),
]


@pytest.mark.parametrize("args,kwargs,error,message", BAD_IMPORTANCE)
def test_importance_refuses(args, kwargs, error, message):
    with pytest.raises(error, match="importance_depths: " + message):
        la.importance_depths(*args, **kwargs)


# ---- operators -----------------------------------------------------------------

OPCHECK = [
    ("stratified_depths", (torch.tensor([0.0, 1.0, 2.0]), torch.tensor([1.0, 1.0, 5.0]), 6,
                           True, 3, 9)),
    ("stratified_depths", (torch.zeros(4), torch.ones(4), 5, False, 0, 0)),
    ("stratified_depths", (torch.zeros(0), torch.zeros(0), 5, True, 0, 0)),
    ("stratified_depths", (torch.zeros(3), torch.ones(3), 0, True, 0, 0)),
    ("importance_depths", (*coarse_rays(6, 8), 10, False, 1, 2)),
    ("importance_depths", (*coarse_rays(6, 8), 10, True, -1, 2 ** 32 - 1)),
    ("importance_depths", (*coarse_rays(3, 1), 4, False, 0, 0)),
    ("importance_depths", (torch.zeros(0, 5), torch.zeros(0, 4), 7, False, 0, 0)),
    ("importance_depths", (*coarse_rays(3, 4), 0, True, 0, 0)),
    ("merge_depths", (torch.tensor([[0.0, 1.0, 3.0]]), torch.tensor([[0.5, 1.0, 4.0, 5.0]]))),
    ("merge_depths", (torch.zeros(2, 0), torch.ones(2, 3))),
]


@pytest.mark.parametrize("name,args", OPCHECK, ids=[f"{n}-{i}" for i, (n, _) in enumerate(OPCHECK)])
def test_opcheck(name, args):
    torch.library.opcheck(getattr(torch.ops.lumivox, name), args)


def test_samplers_are_not_differentiable():
    near = torch.zeros(3, requires_grad=True)
    out = la.stratified_depths(near, near + 1.0, 4, jitter=True)
    edges, weights = coarse_rays(3, 4)
    fine = la.importance_depths(edges.requires_grad_(), weights.requires_grad_(), 5)
    assert not out.requires_grad and not fine.requires_grad


def test_python_refuses_floats_for_ints():
    with pytest.raises(TypeError, match="stratified_depths: num_samples must be an int"):
        la.stratified_depths(torch.zeros(2), torch.ones(2), 4.0)
    with pytest.raises(TypeError, match="importance_depths: offset must be an int"):
        la.importance_depths(*coarse_rays(2, 3), 4, offset=1.5)


# ---- merge_depths ----------------------------------------------------------------

@pytest.mark.parametrize("rays,a,b", [(300, 64, 128), (7, 1, 1), (5, 0, 6), (5, 6, 0), (0, 3, 4)])
def test_merge_equals_stable_sort_of_the_concatenation(rays, a, b):
    g = generator(rays + a)
    coarse = torch.sort(torch.rand(rays, a, generator=g), dim=1).values
    fine = torch.sort(torch.rand(rays, b, generator=g), dim=1).values
    if rays and a and b:
        fine[0, :] = coarse[0, 0]  # ties
        coarse[0, 0] = -0.0  # -0 ties with 0 and keeps its place
        fine[0, :] = 0.0
        fine[1] = torch.sort(fine[1]).values
    out = la.merge_depths(coarse, fine)
    expected = torch.sort(torch.cat([coarse, fine], dim=1), dim=1, stable=True).values
    assert out.shape == (rays, a + b)
    assert torch.equal(out.view(torch.int32), expected.view(torch.int32))


def test_merge_refuses():
    with pytest.raises(ValueError, match="merge_depths: coarse must be 2-D"):
        la.merge_depths(torch.zeros(4), torch.zeros(4, 2))
    with pytest.raises(ValueError, match="merge_depths: fine must be 2-D \\[N, B\\] with coarse's N = 4"):
        la.merge_depths(torch.zeros(4, 3), torch.zeros(5, 2))
    with pytest.raises(TypeError, match="merge_depths: fine must be a float32"):
        la.merge_depths(torch.zeros(4, 3), torch.zeros(4, 2, dtype=torch.float64))
