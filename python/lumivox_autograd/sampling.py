"""Rays and depths: not differentiable, passed through so pipelines trace."""
import torch

from ._registration import (DEVICE, MAX_COUNT, MAX_WORK_ITEMS, check_count, check_int,
                            check_same_device, not_differentiable)


def generate_rays(intrinsics, height, width, /):
    """(origins, directions), each [height * width, 3], as lumivox's generate_rays_cuda."""
    check_int(height, "generate_rays_cuda", "height")
    check_int(width, "generate_rays_cuda", "width")
    return torch.ops.lumivox.generate_rays(intrinsics, height, width)


def stratified_sampling(near, far, num_points, /):
    """[num_points - 1] interval midpoints, as lumivox's stratified_sampling_cuda."""
    check_int(num_points, "stratified_sampling_cuda", "num_points")
    return torch.ops.lumivox.stratified_sampling(near, far, num_points)


def uniform_sampling(near, far, num_points, /):
    """[num_points] evenly spaced depths, as lumivox's uniform_sampling_cuda."""
    check_int(num_points, "uniform_sampling_cuda", "num_points")
    return torch.ops.lumivox.uniform_sampling(near, far, num_points)


def hierarchical_sampling(depths, sample_weights, num_samples, /):
    """[num_samples] depths drawn by weight, as lumivox's hierarchical_sampling_cuda."""
    check_int(num_samples, "hierarchical_sampling_cuda", "num_samples")
    return torch.ops.lumivox.hierarchical_sampling(depths, sample_weights, num_samples)


def inverse_transform_sampling(sample_weights, num_samples, /):
    """[num_samples] int32 indices drawn by weight, as lumivox's inverse_transform_sampling_cuda."""
    check_int(num_samples, "inverse_transform_sampling_cuda", "num_samples")
    return torch.ops.lumivox.inverse_transform_sampling(sample_weights, num_samples)


@torch.library.register_fake("lumivox::generate_rays")
def _(intrinsics, height, width):
    torch._check(height >= 0 and width >= 0,
                 lambda: f"generate_rays_cuda: height and width must not be negative, "
                         f"got {height} and {width}")
    for name, v in (("height", height), ("width", width)):
        torch._check_value(v <= MAX_COUNT, lambda: f"generate_rays_cuda: {name} is {v}, "
                                                   "outside the 32-bit int range")
    pixels = height * width
    torch._check_value(pixels <= MAX_COUNT // 3,
                       lambda: f"generate_rays_cuda: height * width = {pixels} pixels need 3 "
                               "floats each, above lumivox's limit of 2^31 - 1 elements per tensor")
    return (intrinsics.new_empty((pixels, 3), dtype=torch.float32),
            intrinsics.new_empty((pixels, 3), dtype=torch.float32))


@torch.library.register_fake("lumivox::stratified_sampling")
def _(near, far, num_points):
    torch._check(num_points >= 1, lambda: "stratified_sampling_cuda: num_points must be at "
                                          f"least 1 (it counts interval boundaries), got {num_points}")
    check_count("stratified_sampling_cuda", "num_points", num_points, MAX_WORK_ITEMS)
    return torch.empty((num_points - 1,), dtype=torch.float32, device=DEVICE)


@torch.library.register_fake("lumivox::uniform_sampling")
def _(near, far, num_points):
    torch._check(num_points >= 0, lambda: "uniform_sampling_cuda: num_points must not be "
                                          f"negative, got {num_points}")
    check_count("uniform_sampling_cuda", "num_points", num_points, MAX_WORK_ITEMS)
    return torch.empty((num_points,), dtype=torch.float32, device=DEVICE)


@torch.library.register_fake("lumivox::hierarchical_sampling")
def _(depths, sample_weights, num_samples):
    check_same_device("hierarchical_sampling_cuda", depths=depths, sample_weights=sample_weights)
    torch._check(num_samples >= 0, lambda: "hierarchical_sampling_cuda: num_samples must not "
                                           f"be negative, got {num_samples}")
    check_count("hierarchical_sampling_cuda", "num_samples", num_samples, MAX_WORK_ITEMS)
    return depths.new_empty((num_samples,), dtype=torch.float32)


@torch.library.register_fake("lumivox::inverse_transform_sampling")
def _(sample_weights, num_samples):
    torch._check(num_samples >= 0, lambda: "inverse_transform_sampling_cuda: num_samples must "
                                           f"not be negative, got {num_samples}")
    check_count("inverse_transform_sampling_cuda", "num_samples", num_samples, MAX_WORK_ITEMS)
    return sample_weights.new_empty((num_samples,), dtype=torch.int32)


for _name in ("generate_rays", "hierarchical_sampling", "inverse_transform_sampling"):
    not_differentiable(_name)
