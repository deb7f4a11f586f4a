"""The function table: names, order, doc strings, positional-only calls."""
import pytest
import torch

import lumivox

# name, doc string, a valid positional call
TABLE = [
    ("stratified_sampling_cuda", "Stratified Sampling CUDA", (2.0, 6.0, 5)),
    ("positional_encoding_cuda", "Positional Encoding CUDA", (torch.zeros(2, 3), 2)),
    ("uniform_sampling_cuda", "Uniform Sampling CUDA", (2.0, 6.0, 5)),
    ("hierarchical_sampling_cuda", "Hierarchical Sampling CUDA",
     (torch.arange(4.0), torch.ones(4), 8)),
    ("inverse_transform_sampling_cuda", "Inverse Transform Sampling CUDA", (torch.ones(4), 8)),
    ("volume_rendering_cuda", "Volume Rendering CUDA",
     (torch.ones(2, 3), torch.ones(2, 3, 3), torch.ones(2, 3))),
    ("mlp_network_cuda", "MLP Network using CUDA",
     (torch.ones(2, 3), torch.ones(2, 1), [torch.ones(4, 5)])),
    ("rendering_loss_cuda", "MSE loss for rendering using CUDA", (torch.ones(2, 3), torch.ones(2, 3))),
    ("generate_rays_cuda", "Generate rays using CUDA", (torch.eye(3), 2, 3)),
]
NAMES = [name for name, _, _ in TABLE]


def test_module_holds_the_nine_functions_in_table_order():
    public = [n for n in vars(lumivox) if not n.startswith("__")]
    assert public == NAMES
    assert lumivox.__doc__ is None


@pytest.mark.parametrize("name,doc,args", TABLE, ids=NAMES)
def test_function_doc_and_positional_call(name, doc, args, device):
    fn = getattr(lumivox, name)
    lines = fn.__doc__.split("\n")
    assert lines[0].startswith(name + "(arg0")
    assert lines[1] == "" and lines[2] == doc
    result = fn(*args)
    if name == "generate_rays_cuda":
        assert isinstance(result, tuple) and len(result) == 2
        assert all(isinstance(t, torch.Tensor) and t.device == device for t in result)
    else:
        assert isinstance(result, torch.Tensor) and result.device == device
    with pytest.raises(TypeError):
        fn(*args, arg0=args[0])  # no keyword names, and no extra arguments
    with pytest.raises(TypeError):
        fn(*args[:-1])


def test_keyword_argument_is_refused():
    with pytest.raises(TypeError):
        lumivox.generate_rays_cuda(torch.eye(3), 2, width=3)
    with pytest.raises(TypeError):
        lumivox.generate_rays_cuda(torch.eye(3), height=2, width=3)


def test_int_and_float_conversions():
    with pytest.raises(TypeError):
        lumivox.generate_rays_cuda(torch.eye(3), 2.0, 3)
    with pytest.raises(TypeError):
        lumivox.generate_rays_cuda(torch.eye(3), 2 ** 31, 3)  # outside 32 bits
    # An int is accepted where a float is expected.
    assert torch.equal(lumivox.uniform_sampling_cuda(2, 6, 5),
                       lumivox.uniform_sampling_cuda(2.0, 6.0, 5))
