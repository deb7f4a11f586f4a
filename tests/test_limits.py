"""Sizes at and past the signed 32-bit data model are refused before anything
is allocated, with a message that states the limit.  Large inputs here are
expanded views of one element, so nothing big exists unless lumivox made it."""
import pytest
import torch

import lumivox

BIG = 2**31 - 1
one = torch.zeros(1)

CASES = [
    ("uniform_sampling_cuda", (0.0, 1.0, BIG), "2^31 - 256"),
    ("stratified_sampling_cuda", (0.0, 1.0, BIG), "2^31 - 256"),
    ("hierarchical_sampling_cuda", (torch.ones(4), torch.ones(4), BIG), "2^31 - 256"),
    ("inverse_transform_sampling_cuda", (torch.ones(4), BIG), "2^31 - 256"),
    ("inverse_transform_sampling_cuda", (one.expand(2**31), 4), "2^31 - 1"),
    ("generate_rays_cuda", (torch.eye(3), 46341, 46341), "2^31 - 1"),
    ("generate_rays_cuda", (torch.eye(3), BIG, BIG), "2^31 - 1"),
    ("positional_encoding_cuda", (one.expand(2**16, 2**15), 1), "2^31 - 256"),
    ("positional_encoding_cuda", (one.expand(2**20, 3), 2**10), "2^31 - 1"),
    ("mlp_network_cuda", (one.expand(2**16, 2**15), one.expand(2**16, 1), []), "2^31 - 1"),
    ("mlp_network_cuda", (one.expand(2**20, 1), one.expand(2**20, 1), [one.expand(2, 2**11)]),
     "2^31 - 256"),
    ("volume_rendering_cuda", (one.expand(2**16, 2**14), one.expand(2**30 * 3), one.expand(2**30)),
     "2^31 - 1"),
    ("rendering_loss_cuda", (one.expand(2**31 - 255), one.expand(2**31 - 255)), "2^31 - 256"),
]


@pytest.mark.parametrize("name,args,limit", CASES, ids=[c[0] for c in CASES])
def test_past_the_limit_is_refused_before_allocating(name, args, limit):
    with pytest.raises(ValueError, match=name) as info:
        getattr(lumivox, name)(*args)
    assert limit in str(info.value)
