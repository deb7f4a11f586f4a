"""lumivox_autograd.mlp_network: forward as lumivox's, gradients for inputs and weights."""
import pytest
import torch

import autograd_reference as ref
import lumivox
import lumivox_autograd as la
from backend import generator
from reference import fmaf


def network_inputs(m, ka, kb, widths, seed):
    g = generator(seed)
    a = torch.randn(m, ka, generator=g)
    b = torch.randn(m, kb, generator=g)
    weights, k = [], ka + kb
    for n in widths:
        weights.append(torch.randn(k, n, generator=g) * (2.0 / max(k, 1)) ** 0.5)
        k = n
    return a, b, weights


# (M, Ka, Kb, widths): no layer, one layer, an empty input_b, the 6-row tiles
# and 96-row blocks with remainders, 16-column panels with remainders, a
# narrow last layer, and the demo's shape.
CASES = [(5, 3, 2, []), (7, 4, 3, [5]), (97, 6, 0, [17, 1]), (200, 63, 27, [64, 64, 4]),
         (1, 1, 1, [16, 33, 3]), (130, 9, 5, [7, 23])]


@pytest.mark.parametrize("last_relu", [True, False])
@pytest.mark.parametrize("m, ka, kb, widths", CASES)
def test_forward_and_gradients(m, ka, kb, widths, last_relu):
    a, b, weights = network_inputs(m, ka, kb, widths, seed=m + len(widths))
    leaves = [t.clone().requires_grad_() for t in (a, b, *weights)]
    out = la.mlp_network(leaves[0], leaves[1], leaves[2:], last_relu=last_relu)
    if last_relu or not widths:
        assert ref.same_bits(out.detach(), lumivox.mlp_network_cuda(a, b, weights))
    else:
        # Only the last ReLU is missing.
        with torch.no_grad():
            assert torch.equal(torch.relu(out), la.mlp_network(a, b, weights))
    grad = torch.randn(out.shape, generator=generator(5))
    ours = torch.autograd.grad(out, leaves, grad)
    expected = ref.float64_gradients(
        lambda a, b, *w: ref.network(a, b, list(w), last_relu), (a, b, *weights), grad)
    for g, e in zip(ours, expected):
        ref.assert_float32_accurate(g, e)


@pytest.mark.parametrize("last_relu", [True, False])
@pytest.mark.parametrize("m, ka, kb, widths", [*CASES[1:], (5000, 31, 0, [64, 64, 3])])
def test_result_alone_has_the_layers_bits_and_serves_passes_without_gradient(
        m, ka, kb, widths, last_relu, monkeypatch):
    # mlp_network_result keeps the inner layers in the host path's block
    # buffers; its result must be the last layer mlp_network_layers writes,
    # bit for bit, across blocks and threads (5,000 rows), NaN included.
    a, b, weights = network_inputs(m, ka, kb, widths, seed=m + 1)
    a[::7, 0] = float("nan")
    expected = torch.ops.lumivox.mlp_network_layers(a, b, weights, last_relu)[-1]
    assert ref.same_bits(torch.ops.lumivox.mlp_network_result(a, b, weights, last_relu), expected)
    # The differentiable function takes it only where no gradient is wanted.
    called = []
    for name in ("mlp_network", "mlp_network_result"):
        op = getattr(torch.ops.lumivox, name)
        monkeypatch.setattr(torch.ops.lumivox, name,
                            lambda *args, _op=op, _name=name: called.append(_name) or _op(*args))
    leaves = [t.clone().requires_grad_() for t in weights]
    for grad_mode, inputs, operator in ((False, leaves, "mlp_network_result"),
                                        (True, weights, "mlp_network_result"),
                                        (True, leaves, "mlp_network")):
        called.clear()
        with torch.set_grad_enabled(grad_mode):
            assert ref.same_bits(la.mlp_network(a, b, inputs, last_relu=last_relu).detach(),
                                 expected)
        assert set(called) == {operator}, (grad_mode, called)


@pytest.mark.parametrize("m", [256, 600, 4400])
def test_weight_gradient_sums_rows_in_chunks_of_256_and_groups_of_8_chunks(m):
    # dW = X^T dY: each chunk of 256 rows is one chain of fused multiply-adds
    # over its rows in ascending order from 0; a group's sum is its 8 chunks'
    # sums added in order, and dW the groups' sums added in order (600 rows:
    # chunks of 256, 256 and 88 in one group; 4,400 rows: two groups of 8
    # chunks, then one of a chunk of 256 and a chunk of 48).
    a, b, weights = network_inputs(m, 3, 2, [4], seed=m)
    layers = torch.ops.lumivox.mlp_network_layers(a, b, weights, False)
    grad = torch.randn(layers[-1].shape, generator=generator(7))
    _, _, (dW,) = torch.ops.lumivox.mlp_network_backward(grad, a, b, weights, layers, False)
    x = torch.cat([a, b], 1)
    total = None
    for group_first in range(0, m, 2048):
        group = None
        for first in range(group_first, min(m, group_first + 2048), 256):
            chunk = torch.zeros(5, 4)
            for row in range(first, min(m, first + 256)):
                chunk = fmaf(x[row][:, None].expand(5, 4), grad[row][None, :].expand(5, 4), chunk)
            group = chunk if group is None else group + chunk
        total = group if total is None else total + group
    assert ref.same_bits(dW, total)


def test_relu_exactly_at_zero_passes_no_gradient():
    # Zero rows and a zero weight column make pre-activations exactly 0,
    # where the ReLU's derivative is taken as 0 (as torch.relu's is).
    a, b, weights = network_inputs(12, 5, 3, [10, 6], seed=3)
    a[::3] = 0
    b[::3] = 0
    weights[0][:, 4] = 0
    leaves = [t.clone().requires_grad_() for t in (a, b, *weights)]
    out = la.mlp_network(leaves[0], leaves[1], leaves[2:])
    grad = torch.randn(out.shape)
    ours = torch.autograd.grad(out, leaves, grad)
    expected = ref.float64_gradients(lambda a, b, *w: ref.network(a, b, list(w)),
                                     (a, b, *weights), grad)
    for g, e in zip(ours, expected):
        ref.assert_float32_accurate(g, e)
    assert not ours[3][4].any()  # no gradient through the dead unit


def test_gradients_for_some_inputs_only_and_strided_weights():
    a, b, weights = network_inputs(20, 4, 4, [6, 3], seed=8)
    w0 = weights[0].t().contiguous().t().requires_grad_()  # column-major view
    out = la.mlp_network(a, b, [w0, weights[1]])
    out.sum().backward()
    assert w0.grad.shape == (8, 6) and weights[1].grad is None and a.grad is None
    (_, _, expected, _) = ref.float64_gradients(lambda a, b, *w: ref.network(a, b, list(w)),
                                                (a, b, *weights), torch.ones(out.shape))
    ref.assert_float32_accurate(w0.grad, expected)


@pytest.mark.parametrize("mask", [(False, False, True), (True, False, False),
                                  (False, True, True), (False, False, False)])
@pytest.mark.parametrize("widths", [[], [6], [9, 17, 3]])
def test_backward_computes_only_the_gradients_asked_for(mask, widths):
    a, b, weights = network_inputs(37, 5, 4, widths, seed=4)
    layers = torch.ops.lumivox.mlp_network_layers(a, b, weights, False)
    grad = torch.randn(layers[-1].shape, generator=generator(6))
    full = torch.ops.lumivox.mlp_network_backward(grad, a, b, weights, layers, False)
    some = torch.ops.lumivox.mlp_network_backward(grad, a, b, weights, layers, False, list(mask))
    for wanted, got, every in zip(mask[:2], some[:2], full[:2]):
        if wanted:
            assert ref.same_bits(got, every)
        else:
            assert got.shape == (0,)
    assert len(some[2]) == (len(weights) if mask[2] else 0)
    for got, every in zip(some[2], full[2]):
        assert ref.same_bits(got, every)


def test_autograd_asks_only_for_the_gradients_it_needs(monkeypatch):
    a, b, weights = network_inputs(11, 3, 2, [7, 4], seed=9)
    leaves = [w.clone().requires_grad_() for w in weights]
    masks = []
    backward = torch.ops.lumivox.mlp_network_backward

    def recording(*args):
        masks.append(tuple(args[-1]))
        return backward(*args)

    monkeypatch.setattr(torch.ops.lumivox, "mlp_network_backward", recording)
    la.mlp_network(a, b, leaves).sum().backward()
    a.requires_grad_()
    la.mlp_network(a, b, [w.detach() for w in weights]).sum().backward()
    assert masks == [(False, False, True), (True, False, False)]
    assert a.grad is not None and all(w.grad is not None for w in leaves)


def bad_network(kind):
    a, b, weights = network_inputs(4, 3, 2, [6, 5, 2], seed=1)
    if kind == "rows":
        return a, b[:3], weights
    if kind == "second layer rows":
        return a, b, [weights[0], weights[1][:4], weights[2]]
    if kind == "third layer dtype":
        return a, b, [weights[0], weights[1], weights[2].double()]
    if kind == "third layer dims":
        return a, b, [weights[0], weights[1], weights[2].reshape(-1)]
    if kind == "input dims":
        return a.reshape(-1), b, weights


@pytest.mark.parametrize("kind", ["rows", "second layer rows", "third layer dtype",
                                  "third layer dims", "input dims"])
@pytest.mark.parametrize("last_relu", [True, False])
def test_refusals_match_lumivox(kind, last_relu):
    args = bad_network(kind)
    with pytest.raises(Exception) as ours:
        la.mlp_network(*args, last_relu=last_relu)
    with pytest.raises(Exception) as theirs:
        lumivox.mlp_network_cuda(*args)
    assert type(ours.value) is type(theirs.value)
    assert str(ours.value).splitlines()[0] == str(theirs.value).splitlines()[0]


@pytest.mark.parametrize("change, error, match", [
    (lambda g, layers: (g[:, :1], layers), ValueError,
     r"mlp_network_backward: grad must have the result's shape \[4, 2\]"),
    (lambda g, layers: (g.double(), layers), TypeError, "grad must be a float32 tensor"),
    (lambda g, layers: (g.to("meta"), layers), RuntimeError, "grad must be on cpu"),
    (lambda g, layers: (g, layers[:2]), ValueError, "layers must hold 3 tensors"),
    (lambda g, layers: (g, [layers[0][:, :5], *layers[1:]]), ValueError,
     r"layers\[0\] must have shape \[4, 6\]"),
])
def test_backward_refuses_bad_gradients_and_layers(change, error, match):
    a, b, weights = network_inputs(4, 3, 2, [6, 5, 2], seed=2)
    layers = torch.ops.lumivox.mlp_network_layers(a, b, weights)
    grad, layers = change(torch.ones(4, 2), layers)
    with pytest.raises(error, match=match):
        torch.ops.lumivox.mlp_network_backward(grad, a, b, weights, layers, True)
