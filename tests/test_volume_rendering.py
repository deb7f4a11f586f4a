"""Front-to-back compositing of colours and densities along rays."""
import math

import pytest
import torch

import lumivox
from backend import generator
from reference import fmaf

EPS_F32 = torch.tensor(1e-10, dtype=torch.float32)  # the float nearest 1e-10


def render(densities, colors, deltas):
    return lumivox.volume_rendering_cuda(densities, colors, deltas)


def random_rays(n, s, seed, low=0.0, high=3.0):
    g = generator(seed)
    densities = torch.rand(n, s, generator=g) * (high - low) + low
    colors = torch.rand(n, s, 3, generator=g) * 1.5
    deltas = torch.rand(n, s, generator=g) * 0.2
    return densities, colors, deltas


def reference_f64(densities, colors, deltas):
    """The compositing sum in float64, with transmittance as a running product."""
    d, c, dl = (t.double() for t in (densities, colors, deltas))
    alpha = 1.0 - torch.exp(-(d * dl))
    step = 1.0 - alpha + EPS_F32.double()
    trans = torch.cumprod(torch.cat([torch.ones_like(step[:, :1]), step[:, :-1]], dim=1), dim=1)
    return ((trans * alpha)[..., None] * c.reshape(*d.shape, 3)).sum(dim=1)


def safe_exp_f32(x):
    """exp of float32 arguments rounded to float32, and where that rounding is safe.

    float64 exp rounded to float32 is the correctly rounded result.  The host
    backend's expf (glibc) is within 0.502 ulp of the exact value, so it rounds
    the same way unless the exact value lies within 0.002 ulp of a midpoint
    between two floats; `safe` marks the arguments at least 0.01 ulp away.
    """
    e64 = torch.exp(x)
    e32 = e64.float()
    toward = torch.where(e64 >= e32.double(), torch.tensor(math.inf), torch.tensor(-math.inf))
    ulp = (torch.nextafter(e32, toward).double() - e32.double()).abs()
    frac = (e64 - e32.double()).abs() / ulp
    return e32.double(), frac < 0.49


def reference_f32(densities, colors, deltas):
    """The kernel's float32 steps, each rounded once (float64 then .float()).

    Returns the result and a mask of the samples whose exponential was safe
    to round from float64 (see safe_exp_f32).
    """
    f32 = lambda t: t.float().double()  # noqa: E731
    n, s = densities.shape
    c = colors.reshape(n, s, 3)
    T = torch.ones(n, dtype=torch.float64)
    acc = torch.zeros(n, 3)
    safe = torch.ones(n, s, dtype=torch.bool)
    for j in range(s):
        x = -f32(densities[:, j].double() * deltas[:, j].double())
        e, safe[:, j] = safe_exp_f32(x)
        alpha = f32(1.0 - e)
        w = f32(T * alpha)
        acc = fmaf(c[:, j], w[:, None].float(), acc)
        T = f32(T * f32(f32(1.0 - alpha) + EPS_F32.double()))
    return acc, safe


@pytest.mark.parametrize("sigma,delta", [(1.0, 1.0), (4.0, 0.25), (0.5, 2.0)])
def test_unit_thickness_gives_one_minus_inverse_e(sigma, delta):
    colors = torch.tensor([[[0.25, 1.0, 3.0]], [[1.0, 0.5, 0.0]]])
    out = render(torch.full((2, 1), sigma), colors, torch.full((2, 1), delta))
    assert out.shape == (2, 3) and out.dtype == torch.float32 and not out.requires_grad
    expected = (1.0 - math.exp(-1.0)) * colors[:, 0].double()
    # expf, 1 - e and the product round once each: a few float32 ulp.
    torch.testing.assert_close(out.double(), expected, rtol=4 * 2.0 ** -24, atol=0.0)


@pytest.mark.parametrize("thickness", [17.33, 30.0, 200.0, math.inf])
def test_opaque_sample_leaves_transmittance_of_exactly_1e10(thickness):
    # e <= 2^-25 rounds alpha to exactly 1, so T becomes (0 + 1e-10f): a
    # second opaque sample then adds its colour scaled by exactly 1e-10f.
    densities = torch.tensor([[thickness, 40.0]])
    deltas = torch.ones(1, 2)
    colors = torch.tensor([[[0.0, 0.0, 0.0], [1.0, 2.0, 0.5]]])
    out = render(densities, colors, deltas)
    expected = EPS_F32 * torch.tensor([1.0, 2.0, 0.5])
    assert torch.equal(out[0], expected)


def test_zero_thickness_keeps_transmittance_at_exactly_one():
    g = generator(1)
    colors = torch.rand(3, 6, 3, generator=g)
    deltas = torch.rand(3, 6, generator=g)
    assert torch.equal(render(torch.zeros(3, 6), colors, deltas), torch.zeros(3, 3))
    # Five empty samples in front of one with thickness 1 change nothing.
    densities = torch.zeros(3, 6)
    densities[:, 5] = 1.0
    ones = torch.ones(3, 6)
    single = render(torch.ones(3, 1), colors[:, 5:].contiguous(), torch.ones(3, 1))
    assert torch.equal(render(densities, colors, ones), single)


@pytest.mark.parametrize("n,s", [(0, 4), (0, 0), (5, 0)])
def test_no_rays_or_no_samples(n, s, capfd):
    out = render(torch.ones(n, s), torch.ones(n, s, 3), torch.ones(n, s))
    assert out.shape == (n, 3) and out.dtype == torch.float32
    assert torch.equal(out, torch.zeros(n, 3))
    # Nothing is left pending: the next call, which reports runtime errors, is clean.
    render(torch.ones(2, 2), torch.ones(2, 2, 3), torch.ones(2, 2))
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("n,s", [(1, 1), (7, 13), (257, 64)])
def test_random_rays_match_float64(n, s):
    densities, colors, deltas = random_rays(n, s, seed=n * 1000 + s)
    densities[:, ::5] *= -0.1  # some negative thickness: alpha < 0, T grows
    out = render(densities, colors, deltas)
    # float32 rounding over up to 64 samples; the measured worst case here is
    # 6.5e-7 absolute on results of order 1.
    torch.testing.assert_close(out.double(), reference_f64(densities, colors, deltas),
                               rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("n,s,low,high", [
    (1, 1, 0.0, 3.0), (300, 17, -0.5, 4.0), (64, 64, 0.0, 60.0),
])
def test_random_rays_bit_exact(n, s, low, high):
    densities, colors, deltas = random_rays(n, s, seed=7 * n + s, low=low, high=high)
    _, safe = reference_f32(densities, colors, deltas)
    # Where rounding float64 exp is not known to give expf's result, use a
    # thickness of 0 instead (exp(-0) = 1 exactly).
    densities = torch.where(safe, densities, torch.zeros(()))
    expected, safe = reference_f32(densities, colors, deltas)
    assert safe.all()
    assert torch.equal(render(densities, colors, deltas), expected)


LAYOUTS = {
    "swapped": lambda d, c, dl: (dl, c, d),
    "colors_rays_samples_flat": lambda d, c, dl: (d, c.reshape(-1, 3), dl),
    "flat_colors_and_deltas": lambda d, c, dl: (d, c.reshape(-1), dl.reshape(-1)),
    "strided": lambda d, c, dl: (d.t().contiguous().t(),
                                 c.transpose(0, 1).contiguous().transpose(0, 1),
                                 dl[:, None, :].expand(-1, 2, -1)[:, 0]),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_layouts_give_identical_bits(layout):
    densities, colors, deltas = random_rays(9, 11, seed=3)
    expected = render(densities, colors, deltas)
    assert torch.equal(render(*layout(densities, colors, deltas)), expected)


def test_colours_composite_unclamped():
    out = render(torch.full((1, 2), 1.0), torch.full((1, 2, 3), 5.0), torch.ones(1, 2))
    torch.testing.assert_close(out.double(), torch.full((1, 3), 5.0 * (1 - math.exp(-2.0)),
                                                        dtype=torch.float64))


@pytest.mark.parametrize("densities,colors,deltas,exc,words", [
    (torch.ones(2, 3), torch.ones(17), torch.ones(2, 3), ValueError, "colors"),
    (torch.ones(2, 3), torch.ones(2, 3, 3), torch.ones(5), ValueError, "deltas"),
    # Colours of the right count in another arrangement, or too many of them:
    # transposed [N, 3, S], RGBA [N, S, 4], extra trailing elements.
    (torch.ones(2, 4), torch.ones(2, 4, 3).transpose(1, 2), torch.ones(2, 4), ValueError, "colors"),
    (torch.ones(2, 3), torch.ones(2, 3, 4), torch.ones(2, 3), ValueError, "colors"),
    (torch.ones(2, 3), torch.ones(18 + 5), torch.ones(2, 3), ValueError, "colors"),
    (torch.ones(2, 3), torch.ones(2, 3, 3), torch.ones(6 + 2), ValueError, "deltas"),
    (torch.ones(6), torch.ones(6, 3), torch.ones(6), ValueError, "densities"),
    (torch.ones(2, 3, 1), torch.ones(2, 3, 3), torch.ones(2, 3), ValueError, "densities"),
    (torch.ones(2, 3, dtype=torch.float64), torch.ones(2, 3, 3), torch.ones(2, 3), TypeError, "densities"),
    (torch.ones(2, 3), torch.ones(2, 3, 3, dtype=torch.float16), torch.ones(2, 3), TypeError, "colors"),
    (torch.ones(2, 3), torch.ones(2, 3, 3), torch.ones(2, 3, dtype=torch.int32), TypeError, "deltas"),
    (torch.ones(2, 3), torch.ones(2, 3, 3, device="meta"), torch.ones(2, 3), RuntimeError, "colors"),
    # N * S * 3 and N * 3 beyond 32-bit offsets, refused before anything is copied.
    (torch.zeros(1, 1).expand(2 ** 16, 2 ** 15), torch.zeros(1).expand(3 * 2 ** 31),
     torch.zeros(1).expand(2 ** 31), ValueError, "2^31 - 1"),
    (torch.zeros(1, 0).expand(2 ** 30, 0), torch.ones(1), torch.ones(1), ValueError, "2^31 - 1"),
])
def test_refusals_name_the_function_and_argument(densities, colors, deltas, exc, words):
    with pytest.raises(exc, match="volume_rendering_cuda") as info:
        render(densities, colors, deltas)
    assert words in str(info.value)
