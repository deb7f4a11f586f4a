"""The lumivox operators as a whole: opcheck on every operator, the
pass-through functions against lumivox, a compiled training step, and the
same gradient bits at any thread count."""
import pytest
import torch

import autograd_reference as ref
import lumivox
import lumivox_autograd as la
from backend import generator

ops = torch.ops.lumivox


def rand(*shape, seed=0, requires_grad=False, scale=1.0):
    g = generator(seed + sum(shape))
    return (torch.rand(shape, generator=g) * scale).requires_grad_(requires_grad)


def weights(widths, seed=0):
    return [(rand(k, n, seed=seed + j) - 0.5).requires_grad_()
            for j, (k, n) in enumerate(zip(widths, widths[1:]))]


def network_case(m, ka, kb, widths, last_relu=True):
    return (rand(m, ka, seed=1, requires_grad=True), rand(m, kb, seed=2, requires_grad=True),
            weights([ka + kb, *widths]), last_relu)


def no_grad(case):
    """A network case with its tensors detached (for the operator without gradient)."""
    a, b, w, last_relu = case
    return a.detach(), b.detach(), [x.detach() for x in w], last_relu


def network_backward_args(m, ka, kb, widths, last_relu=True):
    a, b, w, _ = network_case(m, ka, kb, widths, last_relu)
    a, b, w = a.detach(), b.detach(), [x.detach() for x in w]
    layers = ops.mlp_network_layers(a, b, w, last_relu)
    grad = torch.rand(layers[-1].shape, generator=generator(3))
    return (grad, a, b, w, layers, last_relu)


K = torch.tensor([[20.0, 0, 3.5], [0, 18.0, 2.5], [0, 0, 1]])

# (operator, arguments): representative and edge inputs of every operator.
OPCHECK_CASES = [
    (ops.generate_rays, (K, 4, 5)),
    (ops.generate_rays, (K, 0, 3)),
    (ops.stratified_sampling, (0.5, 4.0, 9)),
    (ops.stratified_sampling, (0.5, 4.0, 1)),
    (ops.uniform_sampling, (0.5, 4.0, 9)),
    (ops.uniform_sampling, (0.5, 4.0, 0)),
    (ops.hierarchical_sampling, (rand(8, seed=1), rand(8, seed=2), 20)),
    (ops.hierarchical_sampling, (rand(8, seed=1), rand(8, seed=2), 0)),
    (ops.inverse_transform_sampling, (rand(8, seed=2), 20)),
    (ops.positional_encoding, (rand(10, 3, requires_grad=True), 4)),
    (ops.positional_encoding, (rand(0, 3, requires_grad=True), 4)),
    (ops.positional_encoding, (rand(5, 3, requires_grad=True), 0)),
    (ops.positional_encoding_backward,
     (rand(10, 24, seed=4), rand(10, 3), ops.positional_encoding(rand(10, 3), 4), 4)),
    (ops.mlp_network, network_case(9, 4, 3, [8, 5])),
    (ops.mlp_network, network_case(9, 4, 3, [8, 5], last_relu=False)),
    (ops.mlp_network, network_case(6, 4, 3, [])),
    (ops.mlp_network, network_case(6, 4, 3, [5])),
    (ops.mlp_network, network_case(0, 4, 3, [8, 5])),
    (ops.mlp_network_layers, network_case(9, 4, 3, [8, 5])),
    (ops.mlp_network_layers, network_case(9, 4, 3, [8, 5], last_relu=False)),
    (ops.mlp_network_layers, network_case(6, 4, 3, [])),
    (ops.mlp_network_layers, network_case(6, 4, 3, [5])),
    (ops.mlp_network_result, no_grad(network_case(9, 4, 3, [8, 5]))),
    (ops.mlp_network_result, no_grad(network_case(9, 4, 3, [8, 5], last_relu=False))),
    (ops.mlp_network_result, no_grad(network_case(6, 4, 3, []))),
    (ops.mlp_network_result, no_grad(network_case(0, 4, 3, [5]))),
    (ops.mlp_network_backward, network_backward_args(9, 4, 3, [8, 5])),
    (ops.mlp_network_backward, network_backward_args(6, 4, 3, [])),
    (ops.mlp_network_backward, network_backward_args(0, 4, 3, [5], last_relu=False)),
    # Only some gradients asked for: the others come back empty.
    (ops.mlp_network_backward, (*network_backward_args(9, 4, 3, [8, 5]), [False, False, True])),
    (ops.mlp_network_backward, (*network_backward_args(9, 4, 3, [8, 5]), [True, False, False])),
    (ops.mlp_network_backward, (*network_backward_args(6, 4, 3, []), [False, True, False])),
    (ops.volume_rendering, (rand(6, 5, requires_grad=True, scale=3), rand(6, 5, 3, requires_grad=True),
                            rand(6, 5, requires_grad=True))),
    (ops.volume_rendering, (rand(0, 5, requires_grad=True), rand(0, 5, 3, requires_grad=True),
                            rand(0, 5, requires_grad=True))),
    (ops.volume_rendering, (rand(4, 0, requires_grad=True), rand(4, 0, 3, requires_grad=True),
                            rand(4, 0, requires_grad=True))),
    (ops.volume_rendering_backward, (rand(6, 3), rand(6, 5, scale=3), rand(6, 5, 3), rand(6, 5))),
    (ops.volume_rendering_backward, (rand(0, 3), rand(0, 5), rand(0, 5, 3), rand(0, 5))),
    (ops.rendering_loss, (rand(4, 3, requires_grad=True), rand(4, 3, seed=1, requires_grad=True))),
    (ops.rendering_loss_backward, (rand(1), rand(4, 3), rand(4, 3, seed=1))),
    (ops.rendering_loss_backward, (rand(1), rand(0, 3), rand(0, 3))),
]


@pytest.mark.parametrize("op, args", OPCHECK_CASES,
                         ids=[f"{op._qualified_op_name.split('::')[1]}-{i}"
                              for i, (op, _) in enumerate(OPCHECK_CASES)])
def test_opcheck(op, args):
    # Schema, fake implementation, autograd registration and AOT dispatch
    # (static and dynamic shapes).
    torch.library.opcheck(op.default, args)


def test_every_function_is_an_operator():
    assert sorted(la.__all__) == sorted([
        "generate_rays", "stratified_sampling", "uniform_sampling", "hierarchical_sampling",
        "inverse_transform_sampling", "positional_encoding", "mlp_network", "volume_rendering",
        "rendering_loss",
        "stratified_depths", "importance_depths", "merge_depths", "composite",
        "hash_grid_encoding", "sh_encoding", "grid_field",
        "march_rays", "march_rays_pyramid", "composite_packed", "visible_samples",
        "OccupancyGrid", "distortion_loss"])
    for name in set(la.__all__) - {"OccupancyGrid"}:  # the one class
        assert isinstance(getattr(ops, name).default, torch._ops.OpOverload)
    assert len([n for n in vars(lumivox) if not n.startswith("__")]) == 9


def test_pass_through_functions_give_lumivox_bits_and_no_gradients():
    weights_ = rand(16, seed=3, requires_grad=True)
    depths = rand(16, seed=4, requires_grad=True)
    pairs = [
        (la.generate_rays(K, 6, 7), lumivox.generate_rays_cuda(K, 6, 7)),
        (la.stratified_sampling(0.5, 4.0, 33), lumivox.stratified_sampling_cuda(0.5, 4.0, 33)),
        (la.uniform_sampling(0.5, 4.0, 33), lumivox.uniform_sampling_cuda(0.5, 4.0, 33)),
        (la.hierarchical_sampling(depths, weights_, 50),
         lumivox.hierarchical_sampling_cuda(depths.detach(), weights_.detach(), 50)),
        (la.inverse_transform_sampling(weights_, 50),
         lumivox.inverse_transform_sampling_cuda(weights_.detach(), 50)),
    ]
    for ours, theirs in pairs:
        for o, t in zip(ours if isinstance(ours, tuple) else (ours,),
                        theirs if isinstance(theirs, tuple) else (theirs,)):
            assert ref.same_bits(o, t) and not o.requires_grad


@pytest.mark.parametrize("fn, args, error, match", [
    (la.stratified_sampling, (0.0, 1.0, 0), ValueError, "num_points must be at least 1"),
    (la.uniform_sampling, (0.0, 1.0, 4.0), TypeError, "num_points must be an int"),
    (la.hierarchical_sampling, (torch.rand(0), torch.rand(0), 3), ValueError,
     "depths must hold at least one candidate"),
    (la.inverse_transform_sampling, (torch.rand(4), -1), ValueError,
     "num_samples must not be negative"),
    (la.generate_rays, (torch.rand(1, 3), 2, 2), ValueError, "at least 2 rows and 3 columns"),
    (la.generate_rays, (K, 2**31, 2), ValueError, "height is 2147483648, outside the 32-bit"),
])
def test_pass_through_refusals(fn, args, error, match):
    with pytest.raises(error, match=match):
        fn(*args)


def all_gradients():
    """Gradients of every differentiable function at sizes that several threads
    split, and the network's result without gradient (mlp_network_result)."""
    a, b, w, _ = network_case(1000, 63, 27, [64, 64, 4])
    net = la.mlp_network(a, b, w)
    with torch.no_grad():
        result = la.mlp_network(a, b, w, last_relu=False)
    x = rand(3000, 3, requires_grad=True, scale=4)
    enc = la.positional_encoding(x, 6)
    sigma, colors, deltas = (rand(3000, 32, requires_grad=True, scale=3),
                             rand(3000, 32, 3, requires_grad=True), rand(3000, 32, requires_grad=True))
    rendered = la.volume_rendering(sigma, colors, deltas)
    images = rand(300, 300, requires_grad=True), rand(300, 300, seed=1, requires_grad=True)
    loss = la.rendering_loss(*images)
    g = generator(11)
    return [*torch.autograd.grad(net, [a, b, *w], torch.randn(net.shape, generator=g)),
            *torch.autograd.grad(enc, x, torch.randn(enc.shape, generator=g)),
            *torch.autograd.grad(rendered, [sigma, colors, deltas],
                                 torch.randn(rendered.shape, generator=g)),
            *torch.autograd.grad(loss, images), result]


def test_gradients_have_the_same_bits_at_1_2_and_4_threads():
    saved = torch.get_num_threads()
    try:
        results = []
        for threads in (1, 2, 4):
            torch.set_num_threads(threads)
            results.append(all_gradients())
    finally:
        torch.set_num_threads(saved)
    for other in results[1:]:
        assert all(ref.same_bits(x, y) for x, y in zip(results[0], other))
