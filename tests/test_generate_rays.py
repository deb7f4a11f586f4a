"""Camera rays from pinhole intrinsics."""
import math

import pytest
import torch

import lumivox
from backend import generator
from reference import fmaf


def reference_directions(K, height, width):
    """The kernel's float32 arithmetic, each step rounded once.

    Every step is done in float64 and rounded to float32, which is the
    correctly rounded float32 result for +, -, *, / and sqrt (torch's own
    float32 sqrt is not always correctly rounded on vectorised paths).
    """
    f32 = lambda t: t.float().double()  # noqa: E731
    fx, fy, cx, cy = (f32(torch.tensor(float(v), dtype=torch.float64))
                      for v in (K[0][0], K[1][1], K[0][2], K[1][2]))
    r, c = torch.meshgrid(torch.arange(height), torch.arange(width), indexing="ij")
    x = f32(f32(c.reshape(-1).double() - cx) / fx)
    y = f32(f32(r.reshape(-1).double() - cy) / fy)
    s = f32(fmaf(x, x, f32(y * y)).double() + 1.0)
    n = f32(torch.sqrt(s))
    return torch.stack([x / n, y / n, 1.0 / n], dim=1).float()


def test_identity_one_by_two():
    origins, directions = lumivox.generate_rays_cuda(torch.eye(3), 1, 2)
    assert origins.dtype == directions.dtype == torch.float32
    assert origins.shape == directions.shape == (2, 3)
    assert torch.equal(origins, torch.zeros(2, 3))
    assert not origins.requires_grad and not directions.requires_grad
    inv = torch.tensor(1.0, dtype=torch.float32) / torch.sqrt(torch.tensor(2.0, dtype=torch.float32))
    expected = torch.tensor([[0.0, 0.0, 1.0], [1.0, 0.0, 0.0]]) * inv
    expected[0] = torch.tensor([0.0, 0.0, 1.0])
    expected[1, 2] = inv
    assert torch.equal(directions, expected)


def test_ray_order_and_principal_point():
    K = torch.tensor([[2.0, 0.0, 1.0], [0.0, 4.0, 1.0], [0.0, 0.0, 1.0]])
    _, d = lumivox.generate_rays_cuda(K, 3, 4)
    # Ray 5 is row 1, column 1: the principal point, exactly on the axis.
    assert torch.equal(d[5], torch.tensor([0.0, 0.0, 1.0]))
    # Ray 0 passes through (-cx/fx, -cy/fy, 1): no half-pixel offset.
    v = torch.tensor([-0.5, -0.25, 1.0])
    torch.testing.assert_close(d[0], v / v.norm())
    # Ray 6 is row 1, column 2.
    assert d[6, 0] > 0 and d[6, 1] == 0


# 1800 x 1800: each result is 37 MB, past the size glibc maps fresh.
@pytest.mark.parametrize("height,width",
                         [(1, 1), (7, 5), (16, 16), (17, 33), (1, 257), (1800, 1800)])
def test_random_intrinsics_bit_exact(height, width):
    g = generator(height * 100 + width)
    fx, fy = (torch.rand(2, generator=g) * 500 + 10).tolist()
    cx, cy = (torch.rand(2, generator=g) * 40 - 5).tolist()
    K = torch.tensor([[fx, 0.3, cx], [0.0, fy, cy], [0.0, 0.0, 1.0]])
    origins, d = lumivox.generate_rays_cuda(K, height, width)
    assert torch.equal(d, reference_directions(K, height, width))
    assert torch.equal(origins, torch.zeros(height * width, 3))
    assert (d[:, 2] > 0).all()
    torch.testing.assert_close(d.double().norm(dim=1), torch.ones(height * width, dtype=torch.float64))


@pytest.mark.parametrize("dtype", [torch.float64, torch.float16, torch.int64, torch.int32])
def test_any_real_intrinsics_type(dtype):
    K = torch.tensor([[3, 0, 2], [0, 5, 1], [0, 0, 1]]).to(dtype)
    o, d = lumivox.generate_rays_cuda(K, 4, 4)
    assert o.dtype == d.dtype == torch.float32
    assert torch.equal(d, reference_directions(K.double(), 4, 4))


def test_three_by_four_and_strided_intrinsics_accepted():
    K = torch.tensor([[3.0, 0, 2, 9], [0, 5, 1, 9], [0, 0, 1, 9]])
    _, d34 = lumivox.generate_rays_cuda(K, 3, 3)
    _, d33 = lumivox.generate_rays_cuda(K[:, :3].contiguous(), 3, 3)
    _, dt = lumivox.generate_rays_cuda(K[:, :3].t().contiguous().t(), 3, 3)
    assert torch.equal(d34, d33) and torch.equal(dt, d33)


@pytest.mark.parametrize("height,width", [(0, 5), (5, 0), (0, 0)])
def test_zero_pixels_return_empty_without_error(height, width, capfd):
    o, d = lumivox.generate_rays_cuda(torch.eye(3), height, width)
    assert o.shape == d.shape == (0, 3)
    # Nothing is left pending: a following call that reports runtime errors is clean.
    lumivox.generate_rays_cuda(torch.eye(3), 1, 1)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("K,height,width,exc,words", [
    (torch.eye(3)[:1], 2, 2, ValueError, "intrinsics"),
    (torch.eye(2), 2, 2, ValueError, "intrinsics"),
    (torch.ones(3), 2, 2, ValueError, "intrinsics"),
    (torch.ones(3, 3, 2), 2, 2, ValueError, "intrinsics"),
    (torch.eye(3, dtype=torch.complex64), 2, 2, TypeError, "intrinsics"),
    (torch.eye(3), -1, 2, ValueError, "height"),
    (torch.eye(3), 2, -1, ValueError, "width"),
    (torch.eye(3), 50000, 50000, ValueError, "2^31 - 1"),
    (torch.eye(3), 2 ** 31 - 1, 2, ValueError, "2^31 - 1"),
    (torch.eye(3), 26755, 26755, ValueError, "2^31 - 1"),
    # 3 * P = 2^31 + 1 elements per result: one pixel past the limit.
    (torch.eye(3), 1, (2 ** 31 - 1) // 3 + 1, ValueError, "2^31 - 1"),
    (torch.eye(3), (2 ** 31 - 1) // 3 + 1, 1, ValueError, "2^31 - 1"),
    # float64 entries beyond float32's range, named by entry.
    (torch.eye(3, dtype=torch.float64) * 1e39, 2, 2, ValueError, "fx = K[0][0]"),
    (torch.tensor([[1, 0, 0], [0, 1, -1e300]], dtype=torch.float64), 2, 2, ValueError,
     "cy = K[1][2]"),
])
def test_refusals_name_the_function_and_argument(K, height, width, exc, words):
    with pytest.raises(exc, match="generate_rays_cuda") as info:
        lumivox.generate_rays_cuda(K, height, width)
    assert words in str(info.value)


def test_int64_entries_are_rounded_once():
    # 2^60 + 2^36 + 1 rounds to float32 as 2^60 + 2^37; through float64 it
    # would first lose the 1 and then tie down to 2^60.
    fx = 2 ** 60 + 2 ** 36 + 1
    K = torch.tensor([[fx, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=torch.int64)
    _, d = lumivox.generate_rays_cuda(K, 1, 2)
    x = torch.tensor(1.0) / torch.tensor(2.0 ** 60 + 2.0 ** 37)
    assert torch.equal(d[1], torch.stack([x, torch.tensor(0.0), torch.tensor(1.0)]))


def test_infinite_and_largest_float64_entries_are_read():
    K = torch.tensor([[math.inf, 0, 0], [0, 3.4028234663852886e38, 0]], dtype=torch.float64)
    _, d = lumivox.generate_rays_cuda(K, 1, 2)
    assert torch.equal(d, reference_directions(K, 1, 2))


def test_negated_view_is_read_as_its_values():
    K = torch.tensor([[-3.0, 0, -2], [0, -5, -1], [0, 0, -1]])
    _, d = lumivox.generate_rays_cuda(torch._neg_view(K), 4, 4)
    assert torch.equal(d, reference_directions(-K, 4, 4))


@pytest.mark.host_tensors  # a tensor off the backend's device, on purpose
def test_meta_or_other_device_refused():
    with pytest.raises(RuntimeError, match="generate_rays_cuda: intrinsics must be on"):
        lumivox.generate_rays_cuda(torch.eye(3, device="meta"), 2, 2)
