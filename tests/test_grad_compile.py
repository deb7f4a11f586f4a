"""Training steps through the operators under torch.compile(fullgraph=True), against eager:
one on dense samples, one on packed samples from marching and early termination."""
import os

import torch

import lumivox_autograd as la
from backend import generator

HEIGHT, WIDTH, SAMPLES, FREQUENCIES = 6, 5, 8, 3
# Under the sanitizer run the C++ compiler that inductor starts would
# inherit the preloaded sanitizer runtimes (and report the compiler's own
# leaks); the AOT-autograd backend traces the same graphs, forward and
# backward, without compiling C++.
BACKEND = "aot_eager" if os.environ.get("LUMIVOX_SANITIZED") else "inductor"


def training_step(intrinsics, target, weights):
    """Rays, depths, encoding, network, compositing and loss for one image."""
    origins, directions = la.generate_rays(intrinsics, HEIGHT, WIDTH)
    depths = la.uniform_sampling(2.0, 6.0, SAMPLES)
    points = (origins[:, None, :] + directions[:, None, :] * depths[None, :, None]).reshape(-1, 3)
    features = la.positional_encoding(points, FREQUENCIES)
    out = la.mlp_network(features, points, weights, last_relu=False)
    densities = torch.relu(out[:, 0]).reshape(-1, SAMPLES)
    colors = torch.sigmoid(out[:, 1:])
    deltas = torch.cat([depths[1:] - depths[:-1], depths.new_full((1,), 1e-2)])
    rendered = la.volume_rendering(densities, colors, deltas.expand(densities.shape))
    return la.rendering_loss(rendered, target)


def test_compiled_training_step_matches_eager():
    g = generator(0)
    intrinsics = torch.tensor([[4.0, 0, 2.5], [0, 4.0, 3.0], [0, 0, 1]])
    target = torch.rand(HEIGHT * WIDTH, 3, generator=g)
    widths = [2 * FREQUENCIES * 3 + 3, 16, 16, 4]
    weights = [(torch.randn(k, n, generator=g) * (2 / k) ** 0.5).requires_grad_()
               for k, n in zip(widths, widths[1:])]

    loss = training_step(intrinsics, target, weights)
    grads = torch.autograd.grad(loss, weights)

    torch._dynamo.reset()
    compiled = torch.compile(training_step, fullgraph=True, backend=BACKEND)  # a break raises
    compiled_loss = compiled(intrinsics, target, weights)
    compiled_grads = torch.autograd.grad(compiled_loss, weights)

    # The lumivox operators run the same kernels either way; only the
    # PyTorch operations between them (points, relu, sigmoid, deltas) may be
    # fused and rounded differently by the compiler.
    # Measured: the same loss, gradients within 7e-8 of their largest element.
    torch.testing.assert_close(compiled_loss, loss, rtol=1e-6, atol=0)
    for c, e in zip(compiled_grads, grads):
        assert e.abs().max() > 0
        torch.testing.assert_close(c, e, rtol=0, atol=2e-6 * e.abs().max().item())


def packed_training_step(origins, directions, near, far, occupancy, aabb, table, density_weights,
                         colour_weights, target):
    """A grid field's step on packed samples: marching, a density pass
    without gradients, early termination, then encoding, both networks and
    packed compositing with gradients on the samples left, and the loss."""
    lo, hi = aabb[:3], aabb[3:]

    def sample_points(t_starts, t_ends, ray_offsets):
        ray = torch.searchsorted(ray_offsets, torch.arange(t_starts.shape[0]), right=True) - 1
        mid = 0.5 * t_starts + 0.5 * t_ends
        points = origins[ray] + directions[ray] * mid[:, None]
        return ((points - lo) / (hi - lo)).clamp(0, 1), directions[ray]

    def density(points):
        encoded = la.hash_grid_encoding(points, table, 4.0, 1.5)
        out = la.mlp_network(encoded, encoded.new_zeros(encoded.shape[0], 0), density_weights,
                             last_relu=False)
        return torch.relu(out[:, 0]), out[:, 1:]

    ray_offsets, t_starts, t_ends = la.march_rays(origins, directions, near, far, occupancy, aabb,
                                                  0.05)
    with torch.no_grad():
        sigma, _ = density(sample_points(t_starts, t_ends, ray_offsets)[0])
    ray_offsets, t_starts, t_ends, _ = la.visible_samples(sigma, t_starts, t_ends, ray_offsets,
                                                          1e-2)
    points, views = sample_points(t_starts, t_ends, ray_offsets)
    sigma, geometry = density(points)
    colours = torch.sigmoid(la.mlp_network(geometry, views, colour_weights, last_relu=False))
    colour, _, _, _ = la.composite_packed(sigma, colours, t_starts, t_ends, ray_offsets)
    return la.rendering_loss(colour, target)


def test_compiled_packed_training_step_matches_eager():
    g = generator(0)
    rays = 16
    origins = torch.tensor([-2.0, 0.0, 0.0]) + 0.1 * torch.randn(rays, 3, generator=g)
    directions = torch.nn.functional.normalize(
        torch.tensor([1.0, 0.0, 0.0]) + 0.2 * torch.randn(rays, 3, generator=g), dim=1)
    near, far = torch.zeros(rays), torch.full((rays,), 4.0)
    occupancy = torch.rand(4, 4, 4, generator=g) < 0.6
    aabb = torch.tensor([-1.0, -1, -1, 1, 1, 1])
    table = (torch.rand(3, 64, 2, generator=g) * 2 - 1).requires_grad_()
    density_weights = [torch.randn(6, 8, generator=g).requires_grad_(),
                       torch.randn(8, 4, generator=g).requires_grad_()]
    colour_weights = [torch.randn(6, 8, generator=g).requires_grad_(),
                      torch.randn(8, 3, generator=g).requires_grad_()]
    target = torch.rand(rays, 3, generator=g)
    args = (origins, directions, near, far, occupancy, aabb, table, density_weights,
            colour_weights, target)
    params = [table, *density_weights, *colour_weights]

    loss = packed_training_step(*args)
    grads = torch.autograd.grad(loss, params)

    torch._dynamo.reset()
    compiled = torch.compile(packed_training_step, fullgraph=True, backend=BACKEND)
    compiled_loss = compiled(*args)
    compiled_grads = torch.autograd.grad(compiled_loss, params)

    # Only the PyTorch operations between the operators (points, relu,
    # sigmoid) may be fused and rounded differently by the compiler.
    torch.testing.assert_close(compiled_loss, loss, rtol=1e-6, atol=0)
    for c, e in zip(compiled_grads, grads):
        assert e.abs().max() > 0
        torch.testing.assert_close(c, e, rtol=0, atol=2e-6 * e.abs().max().item())
