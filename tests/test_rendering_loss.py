"""Mean squared error between a rendered and a reference image."""
import numpy as np
import pytest
import torch

import lumivox
from backend import generator


def loss(rendered, truth):
    return lumivox.rendering_loss_cuda(rendered, truth)


def image_pair(shape, seed, spread=0.0):
    """Two random images; with spread, differences range over 10^±spread."""
    g = generator(seed)
    a = torch.rand(shape, generator=g)
    b = torch.rand(shape, generator=g)
    if spread:
        scale = 10.0 ** ((torch.rand(shape, generator=g) * 2 - 1) * spread)
        b = a + torch.randn(shape, generator=g) * scale
    return a, b


@pytest.mark.parametrize("shape", [(), (1,), (4, 4, 3), (1000,)])
def test_identical_images_give_exactly_zero(shape):
    a, _ = image_pair(shape, seed=0)
    out = loss(a, a.clone())
    assert out.shape == (1,) and out.dtype == torch.float32
    assert torch.equal(out, torch.zeros(1))


def test_images_without_dimensions():
    out = loss(torch.tensor(3.0), torch.tensor(1.5))
    assert out.shape == (1,)
    assert torch.equal(out, torch.tensor([2.25]))


def test_constant_difference_gives_its_square():
    # 0.25 per element sums exactly, so the mean is exactly 0.25.
    out = loss(torch.full((37, 29, 3), 0.75), torch.full((37, 29, 3), 0.25))
    assert torch.equal(out, torch.tensor([0.25]))


def tree_loss(a, b):
    """The loss as lumivox defines its rounding: squared float32 differences,
    each block of 256 (zero-padded) summed as a halving tree in float32, the
    block sums added in block order in float64, the mean rounded to float32."""
    d = (a - b).reshape(-1)
    q = d * d
    n = q.numel()
    blocks = -(-n // 256)
    q = torch.cat([q, torch.zeros(blocks * 256 - n)]).reshape(blocks, 256)
    s = 128
    while s:
        q = q[:, :s] + q[:, s:2 * s]
        s //= 2
    total = np.cumsum(q[:, 0].double().cpu().numpy())[-1]  # cumsum adds in order
    return torch.tensor([total / n], dtype=torch.float64).float()


@pytest.mark.parametrize("shape", [(1,), (255,), (256,), (257,), (10, 100), (512, 587)])
def test_random_images_give_the_halving_tree_bits(shape):
    a, b = image_pair(shape, seed=sum(shape), spread=6.0)
    out = loss(a, b)
    assert torch.equal(out, tree_loss(a, b))
    expected = ((a.double() - b.double()) ** 2).mean()
    torch.testing.assert_close(out.double(), expected.reshape(1), rtol=1e-6, atol=0.0)


def test_subnormal_squares_are_summed_not_flushed():
    # 2^-70 squared is 2^-140, a subnormal float32; every sum stays exact.
    out = loss(torch.full((1000,), 2.0 ** -70), torch.zeros(1000))
    assert torch.equal(out, torch.tensor([2.0 ** -140]))


def test_large_image_is_accurate_to_float64():
    # 2^29 elements: adding 2^21 block sums one after another in float32
    # would lose about 7e-4 relative.
    n = 2 ** 29
    a = torch.rand(n, generator=generator(5))
    b = torch.zeros(n)
    out = loss(a, b)
    expected = sum(chunk.double().square().sum().item() for chunk in a.split(2 ** 24)) / n
    assert abs(out.item() - expected) <= 1e-6 * expected


def test_result_carries_no_gradient():
    a, b = image_pair((8, 3), seed=1)
    a.requires_grad_(True)
    out = loss(a, b)
    assert not out.requires_grad and out.grad_fn is None
    torch.testing.assert_close(out, ((a.detach() - b) ** 2).mean().reshape(1))


def test_strided_images_are_read_in_row_major_order():
    a, b = image_pair((40, 30), seed=2)
    assert torch.equal(loss(a.t(), b.t()), loss(a.t().contiguous(), b.t().contiguous()))


def test_repeated_calls_and_thread_counts_give_identical_bits():
    # Differences spanning twelve orders of magnitude make every change in the
    # summation order show in the last bits.
    a, b = image_pair((700, 531), seed=3, spread=6.0)
    threads = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        single = loss(a, b)
        torch.set_num_threads(2)
        results = [loss(a, b) for _ in range(5)]
    finally:
        torch.set_num_threads(threads)
    for r in results:
        assert torch.equal(r, single)


def test_empty_images_give_nan_and_leave_nothing_pending(capfd):
    out = loss(torch.zeros(0, 3), torch.zeros(0, 3))
    assert out.shape == (1,) and torch.isnan(out).all()
    # The next call that reports pending runtime errors finds none.
    lumivox.volume_rendering_cuda(torch.ones(1, 1), torch.ones(1, 1, 3), torch.ones(1, 1))
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("shape_a,shape_b,dtype", [
    ((2, 3), (3, 2), torch.float32),
    ((1, 4, 4, 3), (4, 4, 3), torch.float32),
    ((6,), (), torch.float32),
    ((2, 3), (3, 2), torch.float64),  # sizes are compared before element types
])
def test_different_sizes_are_refused(shape_a, shape_b, dtype):
    with pytest.raises(RuntimeError, match="^Images must have the same dimensions$"):
        loss(torch.zeros(shape_a, dtype=dtype), torch.zeros(shape_b))


@pytest.mark.parametrize("a,b,exc,words", [
    (torch.ones(4, dtype=torch.float64), torch.ones(4), TypeError, "rendered_image"),
    (torch.ones(4), torch.ones(4, dtype=torch.int32), TypeError, "ground_truth_image"),
    (torch.ones(4, device="meta"), torch.ones(4), RuntimeError, "rendered_image"),
    (torch.ones(4), torch.ones(4, device="meta"), RuntimeError, "ground_truth_image"),
    # More elements than 32-bit indices reach, refused before anything is copied.
    (torch.zeros(1).expand(2 ** 31), torch.zeros(1).expand(2 ** 31), ValueError, "2^31 - 256"),
])
def test_refusals_name_the_function_and_argument(a, b, exc, words):
    with pytest.raises(exc, match="rendering_loss_cuda") as info:
        loss(a, b)
    assert words in str(info.value)
