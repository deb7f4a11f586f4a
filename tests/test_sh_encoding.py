"""The spherical-harmonics encoding of directions and its gradient."""
import math

import numpy as np
import pytest
import torch

import lumivox_autograd as la
from backend import DEVICE, generator


def sh_f64(d, degree):
    """The real spherical harmonics (Condon-Shortley phase), bands below
    `degree`, as polynomials of the direction's components."""
    x, y, z = d.unbind(-1)
    x2, y2, z2 = x * x, y * y, z * z
    c1 = math.sqrt(3 / (4 * math.pi))
    basis = [
        torch.full_like(x, math.sqrt(1 / (4 * math.pi))) + 0 * x,
        -c1 * y, c1 * z, -c1 * x,
        math.sqrt(15 / (4 * math.pi)) * x * y,
        -math.sqrt(15 / (4 * math.pi)) * y * z,
        math.sqrt(5 / (16 * math.pi)) * (3 * z2 - 1),
        -math.sqrt(15 / (4 * math.pi)) * x * z,
        math.sqrt(15 / (16 * math.pi)) * (x2 - y2),
        math.sqrt(35 / (32 * math.pi)) * y * (y2 - 3 * x2),
        math.sqrt(105 / (4 * math.pi)) * x * y * z,
        math.sqrt(21 / (32 * math.pi)) * y * (1 - 5 * z2),
        math.sqrt(7 / (16 * math.pi)) * z * (5 * z2 - 3),
        math.sqrt(21 / (32 * math.pi)) * x * (1 - 5 * z2),
        math.sqrt(105 / (16 * math.pi)) * z * (x2 - y2),
        math.sqrt(35 / (32 * math.pi)) * x * (3 * y2 - x2),
        3 * math.sqrt(35 / math.pi) / 4 * x * y * (x2 - y2),
        3 * math.sqrt(35 / (2 * math.pi)) / 4 * y * z * (y2 - 3 * x2),
        3 * math.sqrt(5 / math.pi) / 4 * x * y * (7 * z2 - 1),
        3 * math.sqrt(5 / (2 * math.pi)) / 4 * y * z * (7 * z2 - 3),
        3 / (16 * math.sqrt(math.pi)) * (35 * z2 * z2 - 30 * z2 + 3),
        3 * math.sqrt(5 / (2 * math.pi)) / 4 * x * z * (7 * z2 - 3),
        3 * math.sqrt(5 / math.pi) / 8 * (x2 - y2) * (7 * z2 - 1),
        3 * math.sqrt(35 / (2 * math.pi)) / 4 * x * z * (3 * y2 - x2),
        3 * math.sqrt(35 / math.pi) / 16 * (x2 * x2 - 6 * x2 * y2 + y2 * y2),
    ]
    return torch.stack(basis[:degree * degree], -1)


def unit_directions(n, seed):
    d = torch.randn(n, 3, generator=generator(seed), device=DEVICE)
    d = torch.cat([d, torch.eye(3, device=DEVICE), -torch.eye(3, device=DEVICE)])
    return d / d.norm(dim=1, keepdim=True)


def test_basis_is_orthonormal_on_the_sphere():
    # Gauss-Legendre in cos(theta) times equally spaced phi integrates
    # products of the 25 functions (polynomials of degree <= 8) exactly.
    t, w = np.polynomial.legendre.leggauss(12)
    phi = np.arange(24) * (2 * np.pi / 24)
    ct, ph = np.meshgrid(t, phi, indexing="ij")
    st = np.sqrt(1 - ct ** 2)
    d = np.stack([st * np.cos(ph), st * np.sin(ph), ct], -1).reshape(-1, 3)
    weights = torch.from_numpy(np.repeat(w, 24) * (2 * np.pi / 24))
    basis = la.sh_encoding(torch.from_numpy(d).float().to(DEVICE), 5).cpu().double()
    gram = basis.T @ (weights[:, None] * basis)
    torch.testing.assert_close(gram, torch.eye(25, dtype=torch.float64), rtol=0, atol=2e-6)


@pytest.mark.parametrize("degree", [1, 2, 3, 4, 5])
def test_forward_and_gradient_match_float64(degree):
    d = unit_directions(1000, degree)
    leaf = d.clone().requires_grad_()
    out = la.sh_encoding(leaf, degree)
    assert out.shape == (len(d), degree * degree)
    grad = torch.randn(out.shape, generator=generator(9), device=DEVICE)
    got, = torch.autograd.grad(out, leaf, grad)

    ref_leaf = d.cpu().double().requires_grad_()
    ref = sh_f64(ref_leaf, degree)
    want, = torch.autograd.grad(ref, ref_leaf, grad.cpu().double())
    # Values are at most ~1 and products of a few float32 roundings.
    torch.testing.assert_close(out.detach().cpu().double(), ref, rtol=0, atol=2e-6)
    torch.testing.assert_close(got.cpu().double(), want, rtol=0,
                               atol=4e-6 * want.abs().max().item())
    # A lower degree is the first columns of a higher one.
    assert torch.equal(out, la.sh_encoding(d, 5)[:, :degree * degree])


def test_empty():
    d = torch.zeros(0, 3, device=DEVICE, requires_grad=True)
    out = la.sh_encoding(d, 3)
    assert out.shape == (0, 9)
    grad, = torch.autograd.grad(out.sum(), d)
    assert grad.shape == (0, 3)


@pytest.mark.parametrize("args,error,message", [
    ((torch.rand(4, 3).double(), 2), TypeError, "directions must be a float32"),
    ((torch.rand(4, 2), 2), ValueError, r"directions must have shape \[N, 3\]"),
    ((torch.rand(4), 2), ValueError, r"directions must have shape \[N, 3\]"),
    ((torch.rand(4, 3), 0), ValueError, "degree must be 1 ... 5, got 0"),
    ((torch.rand(4, 3), 6), ValueError, "degree must be 1 ... 5, got 6"),
])
def test_refuses(args, error, message):
    with pytest.raises(error, match="sh_encoding: " + message):
        la.sh_encoding(args[0].to(DEVICE), args[1])


def test_refuses_a_float_degree_and_a_bad_gradient():
    d = torch.rand(4, 3, device=DEVICE)
    with pytest.raises(TypeError, match="sh_encoding: degree must be an int"):
        la.sh_encoding(d, 2.0)
    with pytest.raises(ValueError, match="sh_encoding_backward: grad must have the encoding's"):
        torch.ops.lumivox.sh_encoding_backward(torch.rand(4, 5, device=DEVICE), d, 2)


def opcheck_cases():
    cases = []
    for n, degree in ((7, 4), (1, 1), (0, 5), (300, 5)):
        d = unit_directions(n, n)[:n]
        cases.append(("sh_encoding", (d.clone().requires_grad_(), degree)))
        cases.append(("sh_encoding_backward",
                      (torch.rand(n, degree * degree, device=DEVICE), d, degree)))
    return cases


@pytest.mark.parametrize("name,args", opcheck_cases(),
                         ids=[f"{n}-{i}" for i, (n, _) in enumerate(opcheck_cases())])
def test_opcheck(name, args):
    torch.library.opcheck(getattr(torch.ops.lumivox, name), args)
