"""A training step through every operator under torch.compile(fullgraph=True)."""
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
