# Type stubs for the lumivox extension module.  Every argument is positional
# only; tensors are float32 on the backend's device (the CPU for the host
# backend, the current GPU for the cuda backend) unless noted.
from torch import Tensor

def stratified_sampling_cuda(near: float, far: float, num_points: int, /) -> Tensor:
    """Stratified Sampling CUDA

    Midpoints of num_points evenly spaced depths from near to far: [num_points - 1].
    """

def positional_encoding_cuda(input: Tensor, num_frequencies: int, /) -> Tensor:
    """Positional Encoding CUDA

    [N, D] -> [N, 2 * L * D]: per frequency 2^i, D sines then D cosines.
    """

def uniform_sampling_cuda(near: float, far: float, num_points: int, /) -> Tensor:
    """Uniform Sampling CUDA

    num_points evenly spaced depths from near to far, both included: [num_points].
    """

def hierarchical_sampling_cuda(depths: Tensor, sample_weights: Tensor, num_samples: int, /) -> Tensor:
    """Hierarchical Sampling CUDA

    [M] candidate depths, [M] weights -> [num_samples] depths drawn by weight.
    """

def inverse_transform_sampling_cuda(sample_weights: Tensor, num_samples: int, /) -> Tensor:
    """Inverse Transform Sampling CUDA

    [M] weights -> [num_samples] int32 indices drawn by weight.
    """

def volume_rendering_cuda(densities: Tensor, colors: Tensor, deltas: Tensor, /) -> Tensor:
    """Volume Rendering CUDA

    [N, S] densities, [N, S, 3] colours, [N, S] interval lengths -> [N, 3].
    """

def mlp_network_cuda(input_a: Tensor, input_b: Tensor, weights: list[Tensor], /) -> Tensor:
    """MLP Network using CUDA

    [M, Ka], [M, Kb], weights [K_j, N_j] -> ReLU(... ReLU([a, b] W_0) ... W_last): [M, N_last].
    """

def rendering_loss_cuda(rendered_image: Tensor, ground_truth_image: Tensor, /) -> Tensor:
    """MSE loss for rendering using CUDA

    Mean squared error of two tensors of equal sizes: [1].
    """

def generate_rays_cuda(intrinsics: Tensor, height: int, width: int, /) -> tuple[Tensor, Tensor]:
    """Generate rays using CUDA

    Pinhole intrinsics (at least 2 x 3, any real dtype) -> (origins, directions), each [H * W, 3].
    """
