"""Depths along rays: stratified and uniform depths, hierarchical and inverse transform sampling."""
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

import lumivox
from backend import DEVICE, generator
import xorwow_reference as model

REFERENCE = Path(__file__).resolve().parent / "data" / "xorwow_first_draws.tsv"
f32 = lambda t: t.float().double()  # noqa: E731  (round a float64 step to float32)


def uniform_reference(near, far, n):
    """near + ((far - near) * t) / (n - 1), each float32 operation rounded once."""
    near64, far64 = (f32(torch.tensor(v, dtype=torch.float64)) for v in (near, far))
    t = f32(torch.arange(n, dtype=torch.float64))
    d = f32(far64 - near64)
    a = f32(d * t)
    b = f32(a / f32(torch.tensor(n - 1.0, dtype=torch.float64)))
    return (b + near64).float()


def stratified_reference(near, far, n):
    b = torch.linspace(near, far, n, dtype=torch.float32).double()
    return (f32(b[:-1] + b[1:]) * 0.5).float()


# near, far, n
DEPTH_CASES = [
    (2.0, 6.0, 5),
    (0.0, 1.0, 4),
    (2.0, 6.0, 2),
    (3.5, 3.5, 6),      # near = far
    (6.0, 2.0, 7),      # far < near: decreasing
    (0.1, 100.7, 257),  # stratified: 256 results, one block
    (-3.3, 1e-3, 258),  # two blocks
    (0.0, 1e-38, 1000),  # subnormal steps are kept, not flushed
    (-1e4, 7.25e3, 100003),
    (0.1, 100.7, 2 ** 24 + 3),  # a result of 64 MB; float(t) rounds past 2^24
]


@pytest.mark.parametrize("near,far,n", DEPTH_CASES)
def test_depths_bit_exact(near, far, n):
    u = lumivox.uniform_sampling_cuda(near, far, n)
    s = lumivox.stratified_sampling_cuda(near, far, n)
    assert u.dtype == s.dtype == torch.float32 and not u.requires_grad and not s.requires_grad
    assert torch.equal(u, uniform_reference(near, far, n))
    assert torch.equal(s, stratified_reference(near, far, n))
    assert u[0] == torch.tensor(near, dtype=torch.float32)


# Boundary counts around the switch from counting up from near to counting down
# from far (at n // 2), odd and even, across vector widths and parallel tasks,
# and past 2^24, where the float conversion of an index starts to round.
STRATIFIED_COUNTS = [2, 3, 4, 5, 8, 9, 16, 17, 18, 31, 32, 33, 34, 1001, 32769, 65538,
                     2 ** 24 + 3]
STRATIFIED_RANGES = [
    (2.0, 6.0),
    (0.1, 100.7),
    (6.0, -2.5),        # decreasing
    (-0.0, 3.0),        # the first boundary keeps the sign of zero as linspace does
    (-3e38, 3e38),      # far - near overflows: infinite step
    (1.0, float("inf")),
]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("near,far", STRATIFIED_RANGES)
def test_stratified_midpoints_of_linspace_across_sizes(near, far, threads):
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        for n in STRATIFIED_COUNTS:
            if n > 2 ** 20 and (near, far) != (0.1, 100.7):
                continue  # one range is enough for the largest size
            got = lumivox.stratified_sampling_cuda(near, far, n)
            want = stratified_reference(near, far, n)
            assert torch.equal(got.view(torch.int32), want.view(torch.int32)), (near, far, n)
    finally:
        torch.set_num_threads(before)


@pytest.mark.skipif(DEVICE.type != "cpu", reason="torch's CPU kernel selection")
def test_stratified_follows_linspace_of_the_plain_cpu_kernels():
    # With torch's plain (non-vector) kernels selected, linspace rounds differently;
    # the midpoints must still be those of the linspace of the same process.
    code = ("import torch, lumivox\n"
            "assert torch.backends.cpu.get_cpu_capability() == 'DEFAULT'\n"
            "for near, far, n in ((2.0, 6.0, 100), (0.3, 7.9, 100003), (-1e4, 7.25e3, 4097)):\n"
            "    b = torch.linspace(near, far, n).double()\n"
            "    want = ((b[:-1] + b[1:]).float().double() * 0.5).float()\n"
            "    got = lumivox.stratified_sampling_cuda(near, far, n)\n"
            "    assert torch.equal(got.view(torch.int32), want.view(torch.int32)), n\n")
    env = dict(os.environ, ATEN_CPU_CAPABILITY="default")
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr


def test_depth_examples():
    assert lumivox.uniform_sampling_cuda(2.0, 6.0, 5).tolist() == [2, 3, 4, 5, 6]
    assert lumivox.stratified_sampling_cuda(2.0, 6.0, 5).tolist() == [2.5, 3.5, 4.5, 5.5]
    third = torch.tensor([1 / 3, 2 / 3], dtype=torch.float32).tolist()
    assert lumivox.uniform_sampling_cuda(0.0, 1.0, 4).tolist() == [0.0, *third, 1.0]
    assert lumivox.stratified_sampling_cuda(2.0, 2.0, 4).tolist() == [2.0] * 3
    assert lumivox.stratified_sampling_cuda(1.0, 7.0, 2).tolist() == [4.0]
    assert torch.equal(lumivox.uniform_sampling_cuda(0.3, 9.1, 33),
                       lumivox.uniform_sampling_cuda(0.3, 9.1, 33))


def test_one_point_and_zero_points():
    one = lumivox.uniform_sampling_cuda(2.0, 6.0, 1)
    assert one.shape == (1,) and math.isnan(one.item())  # 0 / 0 + near
    assert lumivox.stratified_sampling_cuda(2.0, 6.0, 1).shape == (0,)
    assert lumivox.uniform_sampling_cuda(2.0, 6.0, 0).shape == (0,)
    # Nothing was left pending: a sampler that checks its launch still succeeds.
    assert lumivox.inverse_transform_sampling_cuda(torch.ones(3), 4).shape == (4,)


@pytest.mark.parametrize("fn,n", [
    (lumivox.stratified_sampling_cuda, 0),
    (lumivox.stratified_sampling_cuda, -1),
    (lumivox.stratified_sampling_cuda, -2 ** 31),
    (lumivox.uniform_sampling_cuda, -1),
    (lumivox.uniform_sampling_cuda, -2 ** 31),
])
def test_depths_refuse_negative_sizes(fn, n):
    with pytest.raises(ValueError, match=fn.__name__ + ": num_points"):
        fn(0.0, 1.0, n)


# ---- random samplers -----------------------------------------------------

def hierarchical(weights, n, depths=None):
    w = torch.as_tensor(weights, dtype=torch.float32)
    if depths is None:
        depths = torch.arange(w.numel(), dtype=torch.float32) * 10 + 1
    return lumivox.hierarchical_sampling_cuda(depths, w, n)


def inverse(weights, n):
    return lumivox.inverse_transform_sampling_cuda(torch.as_tensor(weights, dtype=torch.float32), n)


@pytest.fixture(scope="module")
def uniforms():
    """The first draws of threads 0 ... 2047 of each sampler, from the model generator."""
    return model.sampler_uniforms(2048)


def expected_indices(weights, u, M):
    """The first index among 0 ... M-2 whose CDF entry reaches u, else M - 1 (CDF built as torch does)."""
    w = torch.as_tensor(weights, dtype=torch.float32)
    cdf = torch.cumsum(w, 0)
    cdf = (cdf / cdf[-1]).cpu().numpy()
    return np.searchsorted(cdf[:M - 1], u, side="left")


WEIGHT_CASES = {
    "random": torch.rand(100, generator=generator(1)).tolist(),
    "zeros_and_ties": [0, 0, 1, 0, 0, 2, 0, 1, 1, 0, 3, 0, 0],
    "example": [0, 1, 0, 1],
    "one_bin_heavy": [1e-6, 1, 1e-6],
    "two": [1, 3],
    "infinite_weight": [1, 1, float("inf"), 1, 1],  # CDF [0, 0, nan, nan, nan]: NaN sends the search left
    "long": torch.rand(5000, generator=generator(2)).tolist(),
}


@pytest.mark.parametrize("name", WEIGHT_CASES)
def test_draws_follow_the_search(uniforms, name):
    weights = WEIGHT_CASES[name]
    M = len(weights)
    u_hier, u_inv = uniforms
    n = len(u_inv)
    idx = inverse(weights, n)
    assert idx.dtype == torch.int32 and idx.shape == (n,) and not idx.requires_grad
    assert np.array_equal(idx.cpu().numpy(), expected_indices(weights, u_inv, M))
    depths = torch.randn(M, generator=generator(3))
    got = hierarchical(weights, n, depths)
    assert got.dtype == torch.float32 and not got.requires_grad
    assert torch.equal(got, depths[torch.as_tensor(expected_indices(weights, u_hier, M), device=DEVICE)])


def test_example_never_draws_zero_weights_and_ties_go_left():
    # CDF [0, 0.5, 0.5, 1]: u <= 0.5 gives index 1, u > 0.5 index 3.
    got = hierarchical([0, 1, 0, 1], 3000, torch.tensor([1.0, 2.0, 3.0, 4.0]))
    assert set(got.tolist()) == {2.0, 4.0}
    assert set(inverse([0, 1, 0, 1], 3000).tolist()) == {1, 3}


@pytest.mark.parametrize("weights,index", [
    ([5.0], 0),                       # M = 1: the CDF is not read
    ([0.0, 0.0, 0.0, 0.0], 0),        # 0 / 0: NaN everywhere, every comparison fails
    ([float("nan"), 1.0, 1.0], 0),    # NaN total
    ([0.0, 0.0, 2.5, 0.0, 0.0], 2),   # a single non-zero weight
    ([0.0, 0.0, 0.0, 0.0, 7.0], 4),   # ... in the last position
])
def test_degenerate_weights_always_give_one_index(weights, index):
    depths = torch.arange(len(weights), dtype=torch.float32) + 0.5
    assert inverse(weights, 700).tolist() == [index] * 700
    assert hierarchical(weights, 700, depths).tolist() == [index + 0.5] * 700


def test_ties_go_left(uniforms):
    # 65536 equal weights make CDF entry i exactly (i + 1) / 65536; a draw equal to an
    # entry gives that entry's index, not the next one.
    u_hier, u_inv = uniforms
    w = torch.ones(65536)
    for u, got in ((u_inv, inverse(w, len(u_inv))),
                   (u_hier, lumivox.hierarchical_sampling_cuda(torch.arange(65536.0), w, len(u_hier)))):
        scaled = u.astype(np.float64) * 65536
        ties = np.flatnonzero(scaled == np.floor(scaled))
        assert len(ties) > 0  # the first 2048 draws of each sampler hit some entries exactly
        assert np.array_equal(got.cpu().numpy()[ties], scaled[ties] - 1)


def test_more_weights_than_candidates_normalise_over_all_weights(uniforms):
    # CDF over all of [1, 1, 1, 1] is [0.25, 0.5, 0.75, 1]; with three candidates only
    # entries 0 and 1 are compared, so every u > 0.5 gives the last candidate.
    u_hier, _ = uniforms
    got = lumivox.hierarchical_sampling_cuda(torch.tensor([10.0, 20.0, 30.0]), torch.ones(4),
                                             len(u_hier))
    expected = np.select([u_hier <= 0.25, u_hier <= 0.5], [10.0, 20.0], 30.0).astype(np.float32)
    assert torch.equal(got, torch.as_tensor(expected, device=DEVICE))


def test_repeated_calls_are_identical():
    w = torch.rand(64, generator=generator(4))
    assert torch.equal(inverse(w, 5000), inverse(w, 5000))
    assert torch.equal(hierarchical(w, 5000), hierarchical(w, 5000))


def reference_rows():
    lines = REFERENCE.read_text().splitlines()[1:]
    return [(int(t), int(h, 16), int(i, 16)) for t, h, i, *_ in (line.split("\t") for line in lines)]


def bits_to_bin(bits):
    """With 65536 equal weights the CDF entries are exactly (i+1)/65536, so u draws bin ceil(65536 u) - 1."""
    u = np.array([bits], dtype=np.uint32).view(np.float32)[0]
    return math.ceil(float(u) * 65536) - 1


def test_reference_draws_through_both_samplers():
    rows = [r for r in reference_rows() if r[0] <= 2 ** 20]
    n = max(t for t, _, _ in rows) + 1
    w = torch.ones(65536)
    inv = inverse(w, n)
    hier = lumivox.hierarchical_sampling_cuda(torch.arange(65536.0), w, n)
    for t, hier_bits, inv_bits in rows:
        assert inv[t].item() == bits_to_bin(inv_bits), t
        assert hier[t].item() == bits_to_bin(hier_bits), t
    # Thread 0 of both starts from seed 1234, subsequence 0; later threads differ in seed.
    assert hier[0].item() == inv[0].item()
    assert (hier[1:1000].int() != inv[1:1000]).float().mean() > 0.99


@pytest.mark.parametrize("sampler", ["inverse", "hierarchical"])
def test_frequencies_match_weights(sampler):
    weights = torch.tensor([1.0, 0.0, 3.0, 2.0, 4.0, 0.0, 0.5])
    n = 400_000
    if sampler == "inverse":
        idx = inverse(weights, n).long()
    else:
        idx = hierarchical(weights, n, torch.arange(7.0)).long()
    counts = torch.bincount(idx, minlength=7).double()
    p = (weights / weights.sum()).double()
    expected = n * p
    assert counts[p == 0].sum() == 0
    # Each count is binomial(n, p): allow 5 standard deviations.
    sd = torch.sqrt(n * p * (1 - p))
    assert (torch.abs(counts - expected) <= 5 * sd).all(), (counts, expected)
    # And the whole histogram passes a chi-square test at the 0.1% level (5 degrees of freedom).
    nz = p > 0
    chi2 = (((counts - expected)[nz]) ** 2 / expected[nz]).sum().item()
    assert chi2 < 20.52


def test_zero_samples_return_empty_and_leave_nothing_pending():
    w = torch.ones(4)
    h = lumivox.hierarchical_sampling_cuda(torch.arange(4.0), w, 0)
    i = lumivox.inverse_transform_sampling_cuda(w, 0)
    assert h.shape == i.shape == (0,)
    assert h.dtype == torch.float32 and i.dtype == torch.int32
    assert lumivox.hierarchical_sampling_cuda(torch.arange(4.0), w, 3).shape == (3,)


def test_strided_inputs_read_like_contiguous():
    g = generator(5)
    base_w = torch.rand(40, 2, generator=g)
    base_d = torch.randn(2, 40, generator=g)
    w, d = base_w[:, 1], base_d[1]  # strides 2 and 1 (w), a row of a wider tensor (d)
    d_strided = torch.randn(40, 3, generator=g)[:, 0]
    assert not w.is_contiguous() and not d_strided.is_contiguous()
    assert torch.equal(lumivox.inverse_transform_sampling_cuda(w, 3000),
                       lumivox.inverse_transform_sampling_cuda(w.contiguous(), 3000))
    assert torch.equal(lumivox.hierarchical_sampling_cuda(d_strided, w, 3000),
                       lumivox.hierarchical_sampling_cuda(d_strided.contiguous(), w.contiguous(), 3000))
    assert torch.equal(lumivox.hierarchical_sampling_cuda(d, base_w.t()[1], 500),
                       lumivox.hierarchical_sampling_cuda(d.clone(), w.contiguous(), 500))


HUGE = torch.ones(1).expand(2 ** 31)  # 2^31 elements, no storage behind them

# function, arguments, exception, words the message holds
BAD_INPUTS = [
    ("hierarchical", (torch.ones(2, 2), torch.ones(4), 3), ValueError, "depths must be one-dimensional"),
    ("hierarchical", (torch.tensor(1.0), torch.ones(1), 3), ValueError, "depths must be one-dimensional"),
    ("hierarchical", (torch.ones(4), torch.ones(4, 1), 3), ValueError, "sample_weights must be one-dimensional"),
    ("hierarchical", (torch.ones(4, dtype=torch.float64), torch.ones(4), 3), TypeError, "depths must be a float32"),
    ("hierarchical", (torch.ones(4), torch.ones(4, dtype=torch.int64), 3), TypeError, "sample_weights must be a float32"),
    ("hierarchical", (torch.ones(4), torch.ones(3), 3), ValueError, "sample_weights must hold one weight per"),
    ("hierarchical", (torch.ones(4), torch.ones(0), 3), ValueError, "sample_weights must hold one weight per"),
    ("hierarchical", (torch.ones(0), torch.ones(3), 3), ValueError, "depths must hold at least one"),
    ("hierarchical", (torch.ones(4), torch.ones(4), -1), ValueError, "num_samples must not be negative"),
    ("hierarchical", (torch.ones(4, device="meta"), torch.ones(4), 3), RuntimeError, "depths must be on"),
    ("hierarchical", (torch.ones(4), torch.ones(4, device="meta"), 3), RuntimeError, "sample_weights must be on"),
    ("hierarchical", (HUGE, torch.ones(4), 3), ValueError, "size of depths is 2147483648"),
    ("hierarchical", (torch.ones(4), HUGE, 3), ValueError, "size of sample_weights is 2147483648"),
    ("inverse", (torch.ones(2, 2), 3), ValueError, "sample_weights must be one-dimensional"),
    ("inverse", (torch.tensor(1.0), 3), ValueError, "sample_weights must be one-dimensional"),
    ("inverse", (torch.ones(4, dtype=torch.float16), 3), TypeError, "sample_weights must be a float32"),
    ("inverse", (torch.ones(0), 3), ValueError, "sample_weights must hold at least one"),
    ("inverse", (torch.ones(0), 0), ValueError, "sample_weights must hold at least one"),
    ("inverse", (torch.ones(4), -5), ValueError, "num_samples must not be negative"),
    ("inverse", (torch.ones(4, device="meta"), 3), RuntimeError, "sample_weights must be on"),
    ("inverse", (HUGE, 3), ValueError, "size of sample_weights is 2147483648"),
]


@pytest.mark.parametrize("which,args,exc,words", BAD_INPUTS)
def test_bad_inputs_are_refused(which, args, exc, words):
    fn = (lumivox.hierarchical_sampling_cuda if which == "hierarchical"
          else lumivox.inverse_transform_sampling_cuda)
    with pytest.raises(exc, match=fn.__name__) as info:
        fn(*args)
    assert words in str(info.value)
