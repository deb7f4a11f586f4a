"""Sinusoidal positional encoding: column layout, accuracy, special values."""
import math

import pytest
import torch

import lumivox
from backend import generator

INF = float("inf")
NAN = float("nan")


def reference(x, L):
    """[N, 2LD] in float64: per frequency i, D sines then D cosines of the
    float32 argument x * 2^i (the float32 product is exact unless it
    overflows, and 2^i is +inf from i = 128 on)."""
    x = x.float()
    cols = []
    for i in range(L):
        a = (x * torch.tensor(2.0 ** i if i < 128 else INF, dtype=torch.float32)).double()
        cols += [torch.sin(a), torch.cos(a)]
    return torch.cat(cols, dim=1) if cols else torch.zeros(x.shape[0], 0, dtype=torch.float64)


def assert_within_one_ulp(out, ref):
    """out (float32) is NaN exactly where ref is, and elsewhere within one
    float32 ulp of the float64 sine or cosine of the same float32 argument.

    One ulp and not bit equality: the library sinf/cosf are accurate but not
    guaranteed correctly rounded, so the last bit may differ from the float64
    value rounded to float32.  A reduction of a large argument by an
    approximation of pi would be off by far more (for x * 2^20 near 1e9 a
    float32 pi leaves no correct digits), so one ulp still catches it.
    """
    assert out.dtype == torch.float32 and out.shape == ref.shape
    nan = torch.isnan(ref)
    assert torch.equal(torch.isnan(out), nan)
    o, r = out[~nan].double(), ref[~nan]
    mag = r.float().abs()
    ulp = (torch.nextafter(mag, torch.full_like(mag, INF)) - mag).double()
    worst = ((o - r).abs() / ulp).max() if o.numel() else 0.0
    assert worst <= 1.0, f"worst error {worst} ulp"


def test_column_order_d3_l2():
    x = torch.tensor([[0.3, -1.1, 2.5], [0.7, 0.01, -3.0]])
    out = lumivox.positional_encoding_cuda(x, 2)
    assert out.shape == (2, 12) and not out.requires_grad
    s, c = torch.sin, torch.cos
    x64 = x.double()
    # sin x0..x2, cos x0..x2, sin 2x0..2x2, cos 2x0..2x2: no raw coordinates, no pi.
    expected = torch.cat([s(x64), c(x64), s(2 * x64), c(2 * x64)], dim=1)
    assert_within_one_ulp(out, expected)


# The last result is 36 MB, past the size glibc maps fresh.
@pytest.mark.parametrize("N,D,L",
                         [(1, 1, 1), (5, 3, 10), (257, 2, 4), (100, 7, 3), (150_000, 3, 10)])
def test_random_coordinates(N, D, L):
    g = generator(N * 1000 + D * 10 + L)
    x = (torch.rand(N, D, generator=g) - 0.5) * 20
    assert_within_one_ulp(lumivox.positional_encoding_cuda(x, L), reference(x, L))


def test_zero_coordinate_gives_zero_sines_and_unit_cosines():
    out = lumivox.positional_encoding_cuda(torch.zeros(3, 2), 128).view(3, 128, 2, 2)
    assert torch.equal(out[:, :, 0], torch.zeros(3, 128, 2))
    assert torch.equal(out[:, :, 1], torch.ones(3, 128, 2))


def test_frequencies_from_128_on_are_infinite():
    x = torch.tensor([[0.0, 1.0, -1.5]])  # -1.5 * 2^127 is still finite
    out = lumivox.positional_encoding_cuda(x, 131).view(131, 2, 3)
    assert not torch.isnan(out[:128]).any()
    assert torch.isnan(out[128:]).all()  # inf * x and inf * 0 alike give NaN
    # 2^127 is exact: x = 1 gives sin and cos of 2^127.
    a = torch.tensor(2.0 ** 127, dtype=torch.float64)
    assert_within_one_ulp(out[127, :, 1], torch.stack([a.sin(), a.cos()]))


@pytest.mark.parametrize("x,i", [(1000.0, 20), (1000.0, 30), (-3.0e5, 40), (1.0e30, 2),
                                 (12345.678, 60), (0.1, 100)])
def test_large_arguments_are_reduced_exactly(x, i):
    out = lumivox.positional_encoding_cuda(torch.tensor([[x]]), i + 1)[:, 2 * i:]
    a = (torch.tensor(x, dtype=torch.float32) * 2.0 ** i).double().reshape(1, 1)
    assert math.isfinite(a.item())
    assert_within_one_ulp(out, torch.cat([a.sin(), a.cos()], dim=1))


def test_nan_inf_and_overflowing_products():
    x = torch.tensor([[NAN, INF, -INF, 1.0e30, 1.0]])
    L = 110
    out = lumivox.positional_encoding_cuda(x, L)
    assert_within_one_ulp(out, reference(x, L))
    cols = out.view(L, 2, 5)
    assert torch.isnan(cols[:, :, :3]).all()
    # 1e30 * 2^i overflows from i = 29 on.
    assert not torch.isnan(cols[:29, :, 3]).any() and torch.isnan(cols[29:, :, 3]).all()
    assert not torch.isnan(cols[:, :, 4]).any()


def test_strided_input_is_read_as_its_values():
    x = (torch.arange(12.0).reshape(3, 4) / 5).t()
    assert not x.is_contiguous()
    assert torch.equal(lumivox.positional_encoding_cuda(x, 4),
                       lumivox.positional_encoding_cuda(x.contiguous(), 4))


@pytest.mark.parametrize("shape,L,out_shape", [((0, 3), 2, (0, 12)), ((4, 0), 5, (4, 0)),
                                               ((4, 3), 0, (4, 0)), ((0, 0), 0, (0, 0))])
def test_zero_work_returns_zeros_and_leaves_no_error(shape, L, out_shape, capfd):
    out = lumivox.positional_encoding_cuda(torch.ones(shape), L)
    assert out.shape == out_shape and out.dtype == torch.float32
    # A launch refusal left pending would be reported by the network's check.
    lumivox.mlp_network_cuda(torch.ones(1, 1), torch.ones(1, 1), [torch.ones(2, 1)])
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("x,L,exc,words", [
    (torch.ones(3), 2, ValueError, "input must be 2-D [N, D]"),
    (torch.tensor(1.0), 2, ValueError, "input must be 2-D [N, D]"),
    # Points of a batch of rays, [rays, samples, 3], are not read as [rays, samples].
    (torch.ones(4, 5, 3), 2, ValueError, "reshape it to [N, D]"),
    (torch.ones(2, 3, 0), 2, ValueError, "reshape it to [N, D]"),
    (torch.ones(2, 3, dtype=torch.float64), 2, TypeError, "float32"),
    (torch.ones(2, 3, dtype=torch.int32), 2, TypeError, "float32"),
    (torch.ones(2, 3, device="meta"), 2, RuntimeError, "input must be on"),
    (torch.ones(2, 3), -1, ValueError, "num_frequencies must not be negative"),
    (torch.ones(1, 1), 2 ** 30, ValueError, "2^31 - 1"),
    (torch.ones(1, 3), 357913942, ValueError, "2^31 - 1"),  # 6L just past the limit
    # N * D beyond 32 bits, as a view that must not be copied.
    (torch.ones(1).expand(2 ** 16, 2 ** 15), 1, ValueError, "N * D"),
    # 2 * 2^16 * 2^14 = 2^31 output elements.
    (torch.ones(1).expand(2 ** 16, 1), 2 ** 14, ValueError, "N * 2 * num_frequencies * D"),
    (torch.ones(0, 3), 2 ** 29, ValueError, "output width"),
])
def test_refusals_name_the_function_and_argument(x, L, exc, words):
    with pytest.raises(exc, match="positional_encoding_cuda") as info:
        lumivox.positional_encoding_cuda(x, L)
    assert words in str(info.value)


def test_largest_output_width_is_accepted():
    # A row width 2LD of 2^31 - 2 is within the limit (no rows, nothing to allocate).
    out = lumivox.positional_encoding_cuda(torch.zeros(0, 1), 2 ** 30 - 1)
    assert out.shape == (0, 2 ** 31 - 2)


def lane_mixing_batch():
    """Rows whose arguments x * 2^i fall on both sides of 125 within one row
    and across neighbouring rows: the magnitude at which a vector sincos may
    switch its reduction for all lanes at once.  Values just around the
    switch for every frequency, huge values, infinities and NaN too."""
    g = generator(8)
    rows = [torch.rand(64, 3, generator=g) * 600 - 300, torch.rand(64, 3, generator=g) * 2 - 1]
    edges = torch.tensor([125.0 / 2 ** i for i in range(10)])
    near = torch.stack([torch.nextafter(edges, torch.zeros(())), edges,
                        torch.nextafter(edges, torch.full((), INF))], 1)
    rows.append(torch.cat([near, -near]).reshape(-1, 3))
    rows.append(torch.tensor([[1e30, 0.5, INF], [NAN, -2.0, 3e4], [0.1, 1e5, -0.3]]))
    return torch.cat(rows)


def same_bits(a, b):
    return a.shape == b.shape and torch.equal(a.view(torch.int32), b.view(torch.int32))


def test_a_row_is_encoded_alike_alone_and_in_any_batch():
    x = lane_mixing_batch()
    N, L = x.shape[0], 10
    batch = lumivox.positional_encoding_cuda(x, L)
    assert_within_one_ulp(batch, reference(x, L))
    for r in range(N):
        assert same_bits(lumivox.positional_encoding_cuda(x[r:r + 1], L), batch[r:r + 1]), r
    # The same rows in another order, and each coordinate as a row of its own.
    order = torch.randperm(N, generator=generator(9))
    assert same_bits(lumivox.positional_encoding_cuda(x[order], L), batch[order])
    alone = lumivox.positional_encoding_cuda(x.reshape(-1, 1), L)
    assert same_bits(alone.reshape(N, 3, 2 * L).transpose(1, 2).contiguous(),
                     batch.reshape(N, 2 * L, 3))
