"""How every function reads its arguments: tensors as their values or refused
by name, integers as integers or refused."""
import numpy as np
import pytest
import torch

import lumivox
from backend import generator


def rand(*shape, seed=0):
    g = generator(seed)
    return torch.rand(shape, generator=g)


# name, the names of its tensor arguments, a valid call with float32 tensors
CALLS = [
    ("positional_encoding_cuda", ["input"], lambda: [rand(5, 3) * 4 - 2, 3]),
    ("hierarchical_sampling_cuda", ["depths", "sample_weights"],
     lambda: [torch.linspace(2.0, 6.0, 9), rand(9, seed=1) + 0.1, 40]),
    ("inverse_transform_sampling_cuda", ["sample_weights"], lambda: [rand(9, seed=2) + 0.1, 40]),
    ("volume_rendering_cuda", ["densities", "colors", "deltas"],
     lambda: [rand(4, 6) * 3, rand(4, 6, 3, seed=1), rand(4, 6, seed=2)]),
    ("mlp_network_cuda", ["input_a", "input_b", "weights[1]"],
     lambda: [rand(6, 3) - 0.5, rand(6, 2, seed=1) - 0.5,
              [rand(5, 4, seed=2) - 0.5, rand(4, 3, seed=3) - 0.5]]),
    ("rendering_loss_cuda", ["rendered_image", "ground_truth_image"],
     lambda: [rand(7, 5), rand(7, 5, seed=1)]),
    ("generate_rays_cuda", ["intrinsics"],
     lambda: [torch.tensor([[3.0, 0, 1.5], [0, -4.0, 2.5], [0, 0, 1]]), 3, 4]),
]
IDS = [c[0] for c in CALLS]
TENSOR_ARGS = [(name, arg, i) for name, args, _ in CALLS for i, arg in enumerate(args)]


def with_arg(name, position, change):
    """A valid call of name with its tensor argument at position changed."""
    make = next(m for n, _, m in CALLS if n == name)
    args = make()
    if name == "mlp_network_cuda" and position == 2:
        args[2][1] = change(args[2][1])
    else:
        args[position] = change(args[position])
    return args


def run(name, args):
    out = getattr(lumivox, name)(*args)
    return out if isinstance(out, tuple) else (out,)


def negated_bit(t):
    """t's values in a tensor whose negative bit is set."""
    return torch._neg_view(-t)


def conjugated_imag(t):
    """t's values as the imaginary part of a conjugated complex tensor."""
    return torch.complex(torch.zeros_like(t), -t).conj().imag


@pytest.mark.parametrize("view", [negated_bit, conjugated_imag], ids=["neg_view", "conj_imag"])
@pytest.mark.parametrize("name,arg,position", TENSOR_ARGS, ids=[f"{n}-{a}" for n, a, _ in TENSOR_ARGS])
def test_views_with_the_negative_bit_are_read_as_their_values(view, name, arg, position):
    args = with_arg(name, position, view)
    changed = args[2][1] if name == "mlp_network_cuda" and position == 2 else args[position]
    assert changed.is_neg()
    expected = run(name, with_arg(name, position, lambda t: t))
    for got, want in zip(run(name, args), expected):
        assert torch.equal(got, want)


NOT_STRIDED = {
    "sparse_coo": lambda t: t.to_sparse(),
    "sparse_csr": lambda t: t.to_sparse_csr() if t.dim() == 2 else t.to_sparse(),
    "mkldnn": lambda t: t.cpu().to_mkldnn(),
    "nested": lambda t: torch.nested.nested_tensor([t, t]),
}


@pytest.mark.filterwarnings("ignore::UserWarning")
# mkldnn tensors live on the CPU only: refused for their layout on any backend.
@pytest.mark.parametrize("kind", [
    pytest.param(f, id=k, marks=[pytest.mark.host_tensors] if k == "mkldnn" else [])
    for k, f in NOT_STRIDED.items()])
@pytest.mark.parametrize("name,arg,position", TENSOR_ARGS, ids=[f"{n}-{a}" for n, a, _ in TENSOR_ARGS])
def test_tensors_that_are_not_strided_are_refused_by_name(kind, name, arg, position):
    args = with_arg(name, position, kind)
    with pytest.raises(TypeError, match=name) as info:
        run(name, args)
    assert f"{arg} must be a dense (strided) tensor" in str(info.value)


NOT_INTEGERS = [2.0, np.float32(3.7), np.float64(3.0), torch.tensor(3.0), torch.tensor([3.0]),
                "3", None, 2 ** 31, -(2 ** 31) - 1, np.int64(2 ** 31)]
INTEGERS = [3, np.int32(3), np.int64(3), np.uint8(3), torch.tensor(3), torch.tensor([3])]


@pytest.mark.parametrize("value", NOT_INTEGERS, ids=repr)
def test_int_arguments_refuse_what_is_not_an_integer(value):
    with pytest.raises(TypeError):
        lumivox.uniform_sampling_cuda(0.0, 1.0, value)
    with pytest.raises(TypeError):
        lumivox.generate_rays_cuda(torch.eye(3), 2, value)
    with pytest.raises(TypeError):
        lumivox.positional_encoding_cuda(torch.ones(2, 3), value)


@pytest.mark.parametrize("value", INTEGERS, ids=repr)
def test_int_arguments_take_integer_scalars(value):
    assert torch.equal(lumivox.uniform_sampling_cuda(0.0, 1.0, value),
                       lumivox.uniform_sampling_cuda(0.0, 1.0, 3))
    assert lumivox.generate_rays_cuda(torch.eye(3), value, 2)[1].shape == (6, 3)


@pytest.mark.parametrize("weights", [range(2 ** 62), [torch.ones(4, 5), 3], "ab"],
                         ids=["huge_range", "not_a_tensor", "string"])
def test_weights_that_are_not_tensors_are_refused_by_type(weights):
    with pytest.raises(TypeError, match="mlp_network_cuda"):
        lumivox.mlp_network_cuda(torch.ones(2, 3), torch.ones(2, 1), weights)


def test_weights_as_any_sequence_of_tensors():
    a, b = torch.ones(2, 3), torch.ones(2, 1)
    w = [torch.ones(4, 5), torch.ones(5, 2)]
    assert torch.equal(lumivox.mlp_network_cuda(a, b, tuple(w)), lumivox.mlp_network_cuda(a, b, w))
