"""Compositing for training: colour, weights, opacity and depth per ray, and
their gradients for densities, colours, deltas and depths."""
import pytest
import torch

import lumivox
import lumivox_autograd as la
from backend import ON_CPU, generator

EPS = float(torch.tensor(1e-10, dtype=torch.float32))  # the float nearest 1e-10


def composite_f64(densities, colors, deltas, depths):
    """The compositing sums in float64, transmittance as an exclusive running product."""
    alpha = 1.0 - torch.exp(-(densities * deltas))
    step = 1.0 - alpha + EPS
    T = torch.cumprod(torch.cat([torch.ones_like(step[:, :1]), step[:, :-1]], dim=1), dim=1)
    w = T * alpha
    return (w[..., None] * colors).sum(1), w, w.sum(1), (w * depths).sum(1)


def random_rays(n, s, seed, extremes=False):
    g = generator(seed)
    densities = torch.rand(n, s, generator=g) * 4.0
    colors = torch.rand(n, s, 3, generator=g) * 1.5  # some above 1
    deltas = torch.rand(n, s, generator=g) * 0.3
    depths = torch.cumsum(deltas, dim=1) + 2.0
    if extremes and s > 2:
        densities[0, 1] = 1e4  # sigma * delta large: alpha rounds to 1, T to ~1e-10
        densities[1] = 0.0  # empty ray
        densities[2, ::2] = 0.0
        deltas[3, 0] = 0.0
        densities[4] = 50.0  # opaque almost at once
    return densities, colors, deltas, depths


@pytest.mark.parametrize("rays,samples", [(1, 1), (300, 7), (257, 64)])
def test_forward_matches_float64_and_colour_matches_volume_rendering(rays, samples):
    inputs = random_rays(rays, samples, 0, extremes=True)
    color, weights, opacity, depth = la.composite(*inputs)
    assert [t.shape for t in (color, weights, opacity, depth)] == [(rays, 3), (rays, samples),
                                                                   (rays,), (rays,)]
    # The colour is the module's compositing arithmetic.  The module's host
    # path takes its exponentials from a vector expf that can differ from the
    # C library's by 1 ulp, so on the host the two agree to a few ulps only.
    module_color = lumivox.volume_rendering_cuda(*inputs[:3])
    if ON_CPU:
        torch.testing.assert_close(color, module_color, rtol=4e-6, atol=1e-7)
    else:
        assert torch.equal(color, module_color)
    expected = composite_f64(*(t.double() for t in inputs))
    # float32 running products and sums over up to 64 samples; depths near 10.
    for got, want, atol in zip((color, weights, opacity, depth), expected, (2e-6, 1e-6, 2e-6, 2e-5)):
        torch.testing.assert_close(got.double(), want, rtol=2e-6, atol=atol)


@pytest.mark.parametrize("rays,samples,extremes", [(3, 1, False), (300, 16, True), (64, 64, True)])
def test_gradients_match_float64_autograd(rays, samples, extremes):
    inputs = random_rays(rays, samples, 1, extremes)
    g = generator(2)
    # Every output feeds the loss, with weights of both signs.
    probes = [torch.randn(shape, generator=g, dtype=torch.float64)
              for shape in ((rays, 3), (rays, samples), (rays,), (rays,))]

    def grads(fn, dtype):
        leaves = [t.to(dtype).requires_grad_() for t in inputs]
        loss = sum((o.double() * p).sum() for o, p in zip(fn(*leaves), probes))
        return torch.autograd.grad(loss, leaves)

    got = grads(la.composite, torch.float32)
    want = grads(composite_f64, torch.float64)
    for name, a, b in zip(("densities", "colors", "deltas", "depths"), got, want):
        assert a.dtype == torch.float32 and a.shape == b.shape
        # Relative to the largest gradient of the tensor: float32 sums of up to
        # 64 terms carry a few 1e-7 of it (measured worst 3.0e-7).
        scale = b.abs().max().clamp(min=1e-30)
        err = ((a.double() - b).abs() / scale).max().item()
        assert err < 2e-6, (name, err)
        assert torch.isfinite(a).all()


def test_gradient_bits_do_not_depend_on_thread_count():
    inputs = [t.requires_grad_() for t in random_rays(1000, 32, 3, extremes=True)]
    results = []
    for threads in (1, 2):
        previous = torch.get_num_threads()
        torch.set_num_threads(threads)
        try:
            outs = la.composite(*inputs)
            loss = sum(o.sum() for o in outs)
            results.append(torch.autograd.grad(loss, inputs))
        finally:
            torch.set_num_threads(previous)
    for a, b in zip(*results):
        assert torch.equal(a, b)


@pytest.mark.parametrize("rays,samples", [(0, 4), (3, 0), (0, 0)])
def test_empty(rays, samples):
    inputs = [t.requires_grad_() for t in random_rays(rays, samples, 0)]
    color, weights, opacity, depth = la.composite(*inputs)
    assert color.shape == (rays, 3) and weights.shape == (rays, samples)
    assert not color.any() and not opacity.any() and not depth.any()
    loss = color.sum() + weights.sum() + opacity.sum() + depth.sum()
    for g, t in zip(torch.autograd.grad(loss, inputs), inputs):
        assert g.shape == t.shape


def shapes(n=4, s=5, **changes):
    t = {"densities": torch.rand(n, s), "colors": torch.rand(n, s, 3), "deltas": torch.rand(n, s),
         "depths": torch.rand(n, s)}
    t.update(changes)
    return [t["densities"], t["colors"], t["deltas"], t["depths"]]


BAD = [
    (shapes(densities=torch.rand(4, 5, 1)), ValueError, "densities must be 2-D"),
    (shapes(colors=torch.rand(4 * 5, 3)), ValueError, r"colors must have shape \[N, S, 3\]"),
    (shapes(deltas=torch.rand(4, 6)), ValueError, r"deltas must have shape \[N, S\]"),
    (shapes(depths=torch.rand(5, 5)), ValueError, r"depths must have shape \[N, S\]"),
    (shapes(densities=torch.rand(4, 5, dtype=torch.float64)), TypeError, "densities must be a float32"),
    (shapes(depths=torch.rand(4, 5).half()), TypeError, "depths must be a float32"),
    ([torch.zeros(1).expand(2 ** 16, 2 ** 14), torch.zeros(1).expand(2 ** 16, 2 ** 14, 3),
      torch.zeros(1).expand(2 ** 16, 2 ** 14), torch.zeros(1).expand(2 ** 16, 2 ** 14)],
     ValueError, "colors of shape .* above lumivox's limit of 2\\^31 - 1"),
]


@pytest.mark.parametrize("args,error,message", BAD)
def test_refuses(args, error, message):
    with pytest.raises(error, match="composite: " + message):
        la.composite(*args)


def test_backward_refuses_bad_gradients():
    inputs = shapes()
    good = [torch.rand(4, 3), torch.rand(4, 5), torch.rand(4), torch.rand(4)]
    bad = [(0, torch.rand(4, 3, 1), "grad_color must have shape"),
           (1, torch.rand(4, 6), "grad_weights must have shape"),
           (2, torch.rand(4).double(), "grad_opacity must be a float32"),
           (3, torch.rand(5), "grad_depth must have shape")]
    for index, grad, message in bad:
        grads = list(good)
        grads[index] = grad
        with pytest.raises((ValueError, TypeError), match="composite_backward: " + message):
            torch.ops.lumivox.composite_backward(*grads, *inputs)


def opcheck_cases():
    cases = []
    for rays, samples in ((5, 7), (1, 1), (0, 3), (4, 0)):
        inputs = random_rays(rays, samples, 0, extremes=rays > 4)
        cases.append(("composite", tuple(t.clone().requires_grad_() for t in inputs)))
        grads = (torch.rand(rays, 3), torch.rand(rays, samples), torch.rand(rays), torch.rand(rays))
        cases.append(("composite_backward", grads + inputs))
    return cases


@pytest.mark.parametrize("name,args", opcheck_cases(),
                         ids=[f"{n}-{i}" for i, (n, _) in enumerate(opcheck_cases())])
def test_opcheck(name, args):
    torch.library.opcheck(getattr(torch.ops.lumivox, name), args)


def test_training_step_compiles_without_graph_breaks():
    # Per-ray depths, a toy field, compositing and a loss on every output,
    # traced whole; the gradients through the compiled graph equal eager.
    near, far = torch.full((64,), 2.0), torch.full((64,), 6.0)
    field = torch.randn(3, 4, generator=generator(0)).requires_grad_()

    def step(field, offset):
        z = la.stratified_depths(near, far, 16, jitter=True, seed=1, offset=offset)
        raw = torch.stack([z, z.sin(), z.cos()], -1) @ field  # [N, S, 4]
        deltas = torch.diff(z, dim=1, append=far[:, None])
        color, weights, opacity, depth = la.composite(torch.relu(raw[..., 0]),
                                                      torch.sigmoid(raw[..., 1:]), deltas, z)
        fine = la.importance_depths(torch.cat([z, far[:, None]], 1), weights.detach(), 8,
                                    seed=1, offset=offset)
        return ((color - 0.5) ** 2).mean() + opacity.mean() + depth.mean() * 1e-2, fine

    compiled = torch.compile(step, fullgraph=True, backend="aot_eager")
    loss, fine = compiled(field, 3)
    grad, = torch.autograd.grad(loss, field)
    eager_loss, eager_fine = step(field, 3)
    eager_grad, = torch.autograd.grad(eager_loss, field)
    torch.testing.assert_close(loss, eager_loss)
    torch.testing.assert_close(grad, eager_grad)
    assert torch.equal(fine, eager_fine)
