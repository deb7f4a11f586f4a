"""The fully connected network: bit-exact layers, ReLU, tall batches, refusals."""
import pytest
import torch

import lumivox
from backend import generator
from reference import fmaf

NAN = float("nan")


def reference(a, b, weights):
    """Per layer: every output element summed over k in ascending order, one
    fused multiply-add per step from 0, then max(0, x) with NaN giving 0."""
    x = torch.cat([a, b], dim=1).float()
    for W in weights:
        acc = torch.zeros(x.shape[0], W.shape[1])
        for k in range(W.shape[0]):
            acc = fmaf(x[:, k:k + 1], W[k:k + 1, :], acc)
        x = torch.where(acc > 0, acc, torch.zeros_like(acc))
    return x


def random_case(M, Ka, Kb, widths, seed):
    g = generator(seed)
    a = torch.randn(M, Ka, generator=g)
    b = torch.randn(M, Kb, generator=g)
    sizes = [Ka + Kb] + list(widths)
    weights = [torch.randn(k, n, generator=g) / k ** 0.5 for k, n in zip(sizes, sizes[1:])]
    return a, b, weights


@pytest.mark.parametrize("M", [1, 17, 33])
@pytest.mark.parametrize("N", [1, 16, 17])
def test_one_layer_bit_exact(M, N):
    a, b, weights = random_case(M, 5, 4, [N], seed=M * 100 + N)
    out = lumivox.mlp_network_cuda(a, b, weights)
    assert out.shape == (M, N) and out.dtype == torch.float32 and not out.requires_grad
    assert torch.equal(out, reference(a, b, weights))


# The last result is 32 MB, the size from which glibc maps it fresh.
@pytest.mark.parametrize("M,Ka,Kb,widths", [(40, 3, 60, [64, 17, 3]), (8, 1, 0, [3, 1]),
                                            (300, 39, 24, [256, 4]), (131072, 3, 2, [16, 64])])
def test_several_layers_bit_exact(M, Ka, Kb, widths):
    a, b, weights = random_case(M, Ka, Kb, widths, seed=M)
    out = lumivox.mlp_network_cuda(a, b, weights)
    ref = reference(a, b, weights)
    assert torch.equal(out, ref)
    assert (ref > 0).any() and (ref == 0).any()  # the ReLU was exercised


def test_negative_and_nan_products_become_zero():
    a = torch.tensor([[1.0, 2.0], [NAN, 1.0], [float("inf"), 0.0], [-1.0, -1.0]])
    b = torch.tensor([[1.0], [1.0], [1.0], [1.0]])
    W = torch.tensor([[1.0, -1.0, 0.0], [1.0, -1.0, 2.0], [0.5, 0.5, 0.0]])
    out = lumivox.mlp_network_cuda(a, b, [W])
    # Row 1 is NaN throughout; row 2 has inf * 0 = NaN in the last column.
    expected = torch.tensor([[3.5, 0.0, 4.0], [0.0, 0.0, 0.0], [float("inf"), 0.0, 0.0],
                             [0.0, 2.5, 0.0]])
    assert torch.equal(out, expected)
    assert torch.equal(out, reference(a, b, [W]))
    # The last layer's ReLU is applied too: a layer that only negates gives zeros.
    assert torch.equal(lumivox.mlp_network_cuda(a[:1], b[:1], [W, -torch.eye(3)]),
                       torch.zeros(1, 3))


def test_empty_weights_return_the_concatenation():
    a = torch.randn(3, 2, requires_grad=True)
    b = torch.randn(3, 4)
    out = lumivox.mlp_network_cuda(a, b, [])
    assert torch.equal(out, torch.cat([a, b], -1))
    assert out.grad_fn is not None  # the concatenation itself, as torch returns it


def test_batch_taller_than_one_launch():
    # One launch covers at most 65535 blocks of 16 rows; these rows run past that.
    M = 65535 * 16 + 40
    g = generator(7)
    a = torch.rand(M, 2, generator=g) + 0.5
    b = torch.rand(M, 1, generator=g)
    W = torch.rand(3, 2, generator=g) + 0.1
    out = lumivox.mlp_network_cuda(a, b, [W])
    ref = reference(a, b, [W])
    assert (ref[-40:] > 0).all()
    assert torch.equal(out, ref)


@pytest.mark.parametrize("Ka,Kb,widths", [(2, 1, [4]), (0, 0, [5, 2])])
def test_no_rows_gives_empty_result_without_error(Ka, Kb, widths, capfd):
    weights = [torch.ones(k, n) for k, n in zip([Ka + Kb] + widths, widths)]
    out = lumivox.mlp_network_cuda(torch.ones(0, Ka), torch.ones(0, Kb), weights)
    assert out.shape == (0, widths[-1])
    lumivox.mlp_network_cuda(torch.ones(1, 1), torch.ones(1, 1), [torch.ones(2, 1)])
    assert capfd.readouterr().out == ""


def test_zero_width_input_and_zero_width_layer():
    # No input features: the first product is all zeros.
    out = lumivox.mlp_network_cuda(torch.ones(3, 0), torch.ones(3, 0), [torch.ones(0, 2)])
    assert torch.equal(out, torch.zeros(3, 2))
    # A layer of width 0 feeds an empty sum into the next.
    out = lumivox.mlp_network_cuda(torch.ones(3, 1), torch.ones(3, 1),
                                   [torch.ones(2, 0), torch.ones(0, 4)])
    assert torch.equal(out, torch.zeros(3, 4))


def test_strided_inputs_and_weights_are_read_as_their_values():
    a, b, weights = random_case(20, 3, 5, [6, 7], seed=3)
    expected = lumivox.mlp_network_cuda(a, b, weights)
    a_t = a.t().contiguous().t()
    W0 = weights[0].t().contiguous().t()
    W1 = torch.stack([weights[1], weights[1]], dim=2)[:, :, 0]
    assert not (a_t.is_contiguous() or W0.is_contiguous() or W1.is_contiguous())
    assert torch.equal(lumivox.mlp_network_cuda(a_t, b, [W0, W1]), expected)


ONES = torch.ones(4, 3)
GOOD_W = torch.ones(5, 2)


@pytest.mark.parametrize("a,b,weights,exc,words", [
    (ONES, torch.ones(4, 2), [GOOD_W, torch.ones(3, 2)], ValueError,
     "weights[1] must have 2 rows, the width of layer 1's input"),
    (ONES, torch.ones(4, 2), [torch.ones(4, 2)], ValueError, "weights[0] must have 5 rows"),
    (ONES, torch.ones(4, 2), [GOOD_W, torch.ones(2)], ValueError,
     "weights[1] must be two-dimensional"),
    (ONES, torch.ones(4, 2), [torch.ones(5, 2, 1)], ValueError,
     "weights[0] must be two-dimensional"),
    (ONES, torch.ones(4, 2), [GOOD_W.double()], TypeError, "weights[0] must be a float32"),
    (ONES, torch.ones(4, 2), [GOOD_W, torch.ones(2, 2, device="meta")], RuntimeError,
     "weights[1] must be on"),
    (ONES, torch.ones(3, 2), [GOOD_W], ValueError, "same number of rows"),
    (ONES, torch.ones(3, 2), [], ValueError, "same number of rows"),
    (torch.ones(4), torch.ones(4, 2), [], ValueError, "input_a must be two-dimensional"),
    (ONES, torch.ones(4, 2, 1), [], ValueError, "input_b must be two-dimensional"),
    (ONES.int(), torch.ones(4, 2), [], TypeError, "input_a must be a float32"),
    (ONES, torch.ones(4, 2, device="meta"), [], RuntimeError, "input_b must be on"),
    # Products beyond 32 bits, from views that must not be copied.
    (torch.ones(1, 1).expand(2 ** 20, 2 ** 11), torch.ones(2 ** 20, 0),
     [torch.ones(2 ** 11, 1)], ValueError, "joined input"),
    (torch.ones(2 ** 16, 1), torch.ones(2 ** 16, 0), [torch.ones(1, 1).expand(1, 2 ** 15)],
     ValueError, "layer 0"),
    (ONES, torch.ones(4, 2), [GOOD_W, torch.ones(1, 1).expand(2, 2 ** 30)], ValueError,
     "layer 1"),
])
def test_refusals_name_the_function_argument_and_layer(a, b, weights, exc, words):
    with pytest.raises(exc, match="mlp_network_cuda") as info:
        lumivox.mlp_network_cuda(a, b, weights)
    assert words in str(info.value)
