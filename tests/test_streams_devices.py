"""GPU streams and devices: every call runs on PyTorch's current stream, on
the device of its tensors.  Runs on the cuda backend only."""
import pytest
import torch

import lumivox
from backend import ON_CPU, generator

pytestmark = pytest.mark.skipif(ON_CPU, reason="streams and devices of the cuda backend")


def calls(device):
    """One call of each function on tensors of GPU number device."""
    device = torch.device("cuda", device)
    g = torch.Generator(device=device).manual_seed(4)

    def r(*shape):
        return torch.rand(shape, generator=g, device=device)

    return [
        ("stratified_sampling_cuda", (2.0, 6.0, 1000)),
        ("uniform_sampling_cuda", (2.0, 6.0, 1000)),
        ("positional_encoding_cuda", (r(4096, 3) * 4 - 2, 10)),
        ("hierarchical_sampling_cuda", (torch.linspace(2.0, 6.0, 64, device=device),
                                        r(64) + 0.01, 5000)),
        ("inverse_transform_sampling_cuda", (r(64) + 0.01, 5000)),
        ("volume_rendering_cuda", (r(2048, 64) * 3, r(2048, 64, 3), r(2048, 64) * 0.1)),
        ("mlp_network_cuda", (r(4096, 63) - 0.5, r(4096, 27) - 0.5,
                              [r(90, 256) - 0.5, r(256, 4) - 0.5])),
        ("rendering_loss_cuda", (r(512, 512, 3), r(512, 512, 3))),
        ("generate_rays_cuda", (torch.tensor([[300.0, 0, 256], [0, 300.0, 256], [0, 0, 1]],
                                             device=device), 512, 512)),
    ]


def results(name, args):
    out = getattr(lumivox, name)(*args)
    return [t.cpu() for t in (out if isinstance(out, tuple) else (out,))]


def test_side_stream_gives_the_default_stream_results():
    expected = {name: results(name, args) for name, args in calls(torch.cuda.current_device())}
    side = torch.cuda.Stream()
    with torch.cuda.stream(side):
        for name, args in calls(torch.cuda.current_device()):
            # Inputs written on the side stream just before the call: a kernel
            # on another stream could read them before they exist.
            big = torch.ones(1 << 24)
            big.mul_(2.0).add_(1.0)
            fresh = tuple(a.clone().mul_(1.0) if torch.is_tensor(a) else a for a in args)
            for got, want in zip(results(name, fresh), expected[name]):
                assert torch.equal(got.nan_to_num(), want.nan_to_num()), name


def test_positional_encoding_is_ordered_on_the_side_stream():
    side = torch.cuda.Stream()
    x = torch.rand(1 << 20, 3, generator=generator(5)) * 4 - 2
    expected = lumivox.positional_encoding_cuda(x, 10)
    with torch.cuda.stream(side):
        out = lumivox.positional_encoding_cuda(x, 10)  # does not wait
        total = out.sum()  # queued after it on the same stream
    side.synchronize()
    assert torch.equal(out, expected) and torch.equal(total, expected.sum())


def training_step(rays, weights):
    """A training step's lumivox_autograd operators (none of them waits)."""
    import lumivox_autograd as la

    near, far = rays[:, 0] + 2.0, rays[:, 0] + 6.0
    depths = la.stratified_depths(near, far, 16, jitter=True, seed=3)
    deltas = torch.diff(depths, dim=1, append=far[:, None])
    points = depths[..., None] * rays[:, None, 1:]
    features = la.positional_encoding(points.reshape(-1, 3), 4)
    out = la.mlp_network(features, points.reshape(-1, 3), weights, last_relu=False)
    sigma, rgb = torch.relu(out[:, 0]), torch.sigmoid(out[:, 1:])
    color, _, _, _ = la.composite(sigma.reshape(depths.shape), rgb.reshape(*depths.shape, 3),
                                  deltas, depths)
    return torch.autograd.grad(color.square().mean(), weights)


def test_companion_operators_are_captured_in_a_cuda_graph():
    g = generator(8)
    rays = torch.rand(256, 4, generator=g)
    weights = [(torch.rand(k, n, generator=g) - 0.5).requires_grad_()
               for k, n in [(27, 32), (32, 4)]]
    expected = training_step(rays, weights)
    side = torch.cuda.Stream()
    side.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(side):
        training_step(rays, weights)  # warm-up off the capture
    torch.cuda.current_stream().wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):  # a wait inside would end the capture with an error
        captured = training_step(rays, weights)
    graph.replay()
    torch.cuda.synchronize()
    for got, want in zip(captured, expected):
        assert torch.equal(got, want)


two_gpus = pytest.mark.skipif(ON_CPU or torch.cuda.device_count() < 2, reason="needs two GPUs")


@two_gpus
def test_tensors_on_another_gpu_run_there():
    with torch.cuda.device(0):
        expected = {name: results(name, args) for name, args in calls(0)}
        for name, args in calls(1):
            if not any(torch.is_tensor(a) for a in args):
                continue
            out = getattr(lumivox, name)(*args)
            for t in out if isinstance(out, tuple) else (out,):
                assert t.device == torch.device("cuda", 1), name
            for got, want in zip(results(name, args), expected[name]):
                assert torch.equal(got.nan_to_num(), want.nan_to_num()), name
        assert torch.cuda.current_device() == 0


@two_gpus
def test_samplers_without_tensors_use_the_current_gpu():
    with torch.cuda.device(1):
        assert lumivox.uniform_sampling_cuda(0.0, 1.0, 5).device == torch.device("cuda", 1)
        assert lumivox.stratified_sampling_cuda(0.0, 1.0, 5).device == torch.device("cuda", 1)


@two_gpus
def test_tensors_on_two_gpus_are_refused():
    with pytest.raises(RuntimeError, match="volume_rendering_cuda: colors is on cuda:1") as info:
        lumivox.volume_rendering_cuda(torch.ones(2, 3, device="cuda:0"),
                                      torch.ones(2, 3, 3, device="cuda:1"),
                                      torch.ones(2, 3, device="cuda:0"))
    assert "one device" in str(info.value)
