"""Per-ray depths and compositing for training.

``stratified_depths`` and ``importance_depths`` draw from per-ray Philox
streams chosen by ``seed`` and ``offset``: the same pair gives the same
depths on both backends, and a new offset (for example the training step)
gives new ones.  ``merge_depths`` merges a ray's sorted coarse and fine
depths.  These three are not differentiable.  ``composite`` is
differentiable in densities, colours, deltas and depths.
"""
import torch

from ._registration import (MAX_WORK_ITEMS, check_count, check_int, check_same_device,
                            first_derivative_only, not_differentiable)


def stratified_depths(near, far, num_samples, jitter=False, seed=0, offset=0):
    """[N, S] depths per ray between its near and far ([N] each).

    Depth j of ray i is near_i + (j + u) * (far_i - near_i) / S: u = 0.5
    (interval midpoints) without jitter, else the ray's j-th uniform draw in
    (0, 1].  ``offset`` must lie in 0 ... 2^32 - 1.  A ray whose near
    exceeds its far, whose near or far is NaN, or whose far - near overflows
    float32, gets NaN depths (the bounds
    are not checked on the host: on a GPU that would copy them back and wait
    on every call).
    """
    _check_ints("stratified_depths", num_samples, seed, offset)
    return torch.ops.lumivox.stratified_depths(near, far, num_samples, bool(jitter), seed, offset)


def importance_depths(edges, weights, num_samples, stratified=False, seed=0, offset=0):
    """[N, n] depths per ray drawn from its coarse weights [N, S] over the
    intervals between its edges [N, S + 1], sorted along each ray.

    Inverse CDF of the piecewise-constant density with interval masses
    max(w, 0) + 1e-5, linear inside each interval.  The n positions are the
    sorted order statistics of uniform draws, or with ``stratified`` one
    draw in each of n equal strata, (k + u_k) / n.
    """
    _check_ints("importance_depths", num_samples, seed, offset)
    return torch.ops.lumivox.importance_depths(edges, weights, num_samples, bool(stratified),
                                               seed, offset)


def merge_depths(coarse, fine):
    """[N, A + B]: each ray's sorted coarse [N, A] and fine [N, B] depths merged
    into one sorted row (a tie puts the coarse depth first)."""
    return torch.ops.lumivox.merge_depths(coarse, fine)


def composite(densities, colors, deltas, depths):
    """(colour [N, 3], weights [N, S], opacity [N], depth [N]) of front-to-back
    compositing: w_j = T_j alpha_j with alpha_j = 1 - exp(-sigma_j delta_j),
    T_(j+1) = T_j (1 - alpha_j + 1e-10); colour = sum w_j c_j, opacity =
    sum w_j, depth = sum w_j z_j.  densities, deltas, depths [N, S]; colors
    [N, S, 3].  Differentiable in densities, colors, deltas and depths.
    """
    return torch.ops.lumivox.composite(densities, colors, deltas, depths)


def _offset_message(fn, offset):
    return f"{fn}: offset must lie in 0 ... 2^32 - 1 = 4294967295, got {offset}"


def _check_ints(fn, num_samples, seed, offset):
    """The samplers' int arguments, refused here when out of range so that
    an offset of 2^64 is named as such rather than failing conversion."""
    check_int(num_samples, fn, "num_samples")
    check_int(seed, fn, "seed")
    if isinstance(offset, int) and not 0 <= offset <= 2 ** 32 - 1:
        raise ValueError(_offset_message(fn, offset))
    check_int(offset, fn, "offset")


def _check_samples(fn, rays, offset, num_samples):
    """num_samples and the offset as the C++ checks take them; returns the
    sample count."""
    torch._check_value(num_samples >= 0,
                       lambda: f"{fn}: num_samples must not be negative, got {num_samples}")
    check_count(fn, "num_samples", num_samples)
    check_count(fn, "the result's element count N * num_samples", rays * num_samples)
    torch._check_value(0 <= offset <= 2 ** 32 - 1, lambda: _offset_message(fn, offset))


@torch.library.register_fake("lumivox::stratified_depths")
def _(near, far, num_samples, jitter=False, seed=0, offset=0):
    fn = "stratified_depths"
    check_same_device(fn, near=near, far=far)
    torch._check(near.dim() == 1, lambda: f"{fn}: near must be 1-D [N], got shape "
                                          f"{list(near.shape)}")
    torch._check(far.shape == near.shape, lambda: f"{fn}: far must have near's shape "
                                                  f"{list(near.shape)}, got {list(far.shape)}")
    check_count(fn, "the number of rays N", near.shape[0], MAX_WORK_ITEMS)
    _check_samples(fn, near.shape[0], offset, num_samples)
    return near.new_empty((near.shape[0], num_samples), dtype=torch.float32)


@torch.library.register_fake("lumivox::importance_depths")
def _(edges, weights, num_samples, stratified=False, seed=0, offset=0):
    fn = "importance_depths"
    check_same_device(fn, weights=weights, edges=edges)
    torch._check(weights.dim() == 2, lambda: f"{fn}: weights must be 2-D [N, S], got shape "
                                             f"{list(weights.shape)}")
    n, s = weights.shape
    torch._check_value(s >= 1, lambda: f"{fn}: weights must hold at least one interval per ray "
                                       f"(S >= 1), got shape {list(weights.shape)}")
    check_count(fn, "S = size 1 of weights", s)
    check_count(fn, "S + 1, the edges per ray", s + 1)
    torch._check_value(edges.shape == (n, s + 1),
                       lambda: f"{fn}: edges must have shape [N, S + 1] = {[n, s + 1]}, got "
                               f"{list(edges.shape)}")
    check_count(fn, "the element count of edges", n * (s + 1))
    check_count(fn, "the number of rays N", n, MAX_WORK_ITEMS)
    _check_samples(fn, n, offset, num_samples)
    return weights.new_empty((n, num_samples), dtype=torch.float32)


@torch.library.register_fake("lumivox::merge_depths")
def _(coarse, fine):
    fn = "merge_depths"
    check_same_device(fn, coarse=coarse, fine=fine)
    torch._check(coarse.dim() == 2, lambda: f"{fn}: coarse must be 2-D [N, A], got shape "
                                            f"{list(coarse.shape)}")
    torch._check(fine.dim() == 2 and fine.shape[0] == coarse.shape[0],
                 lambda: f"{fn}: fine must be 2-D [N, B] with coarse's N = {coarse.shape[0]}, "
                         f"got shape {list(fine.shape)}")
    n = check_count(fn, "the number of rays N", coarse.shape[0], MAX_WORK_ITEMS)
    a = check_count(fn, "A = size 1 of coarse", coarse.shape[1])
    b = check_count(fn, "B = size 1 of fine", fine.shape[1])
    check_count(fn, "the merged row's length A + B", a + b)
    check_count(fn, "the result's element count N * (A + B)", n * (a + b))
    return coarse.new_empty((n, a + b), dtype=torch.float32)


def _check_composite(fn, densities, colors, deltas, depths, **grads):
    check_same_device(fn, densities=densities, colors=colors, deltas=deltas, depths=depths,
                      **grads)
    torch._check(densities.dim() == 2, lambda: f"{fn}: densities must be 2-D [N, S], got shape "
                                               f"{list(densities.shape)}")
    n, s = densities.shape
    for name, t, shape in (("colors", colors, (n, s, 3)), ("deltas", deltas, (n, s)),
                           ("depths", depths, (n, s))):
        torch._check(t.shape == shape, lambda: f"{fn}: {name} must have shape {list(shape)}, "
                                               f"got {list(t.shape)}")
    check_count(fn, "the element count of colors", n * s * 3)
    check_count(fn, "the number of rays N", n, MAX_WORK_ITEMS)
    check_count(fn, "a ray's colour values S * 3", s * 3)
    return n, s


@torch.library.register_fake("lumivox::composite")
def _(densities, colors, deltas, depths):
    n, s = _check_composite("composite", densities, colors, deltas, depths)
    new = lambda *shape: densities.new_empty(shape, dtype=torch.float32)  # noqa: E731
    return new(n, 3), new(n, s), new(n), new(n)


@torch.library.register_fake("lumivox::composite_backward")
def _(grad_color, grad_weights, grad_opacity, grad_depth, densities, colors, deltas, depths):
    fn = "composite_backward"
    n, s = _check_composite(fn, densities, colors, deltas, depths, grad_color=grad_color,
                            grad_weights=grad_weights, grad_opacity=grad_opacity,
                            grad_depth=grad_depth)
    for name, t, shape in (("grad_color", grad_color, (n, 3)),
                           ("grad_weights", grad_weights, (n, s)),
                           ("grad_opacity", grad_opacity, (n,)),
                           ("grad_depth", grad_depth, (n,))):
        torch._check(t.shape == shape, lambda: f"{fn}: {name} must have shape {list(shape)}, "
                                               f"got {list(t.shape)}")
    return (densities.new_empty((n, s), dtype=torch.float32),
            colors.new_empty((n, s, 3), dtype=torch.float32),
            deltas.new_empty((n, s), dtype=torch.float32))


def _setup_context(ctx, inputs, output):
    # The weights are what the depth's gradient needs; everything else is
    # recomputed from the inputs.
    ctx.save_for_backward(*inputs, output[1])


def _backward(ctx, grad_color, grad_weights, grad_opacity, grad_depth):
    densities, colors, deltas, depths, weights = ctx.saved_tensors
    grads = torch.ops.lumivox.composite_backward(grad_color, grad_weights, grad_opacity,
                                                 grad_depth, densities, colors, deltas, depths)
    grad_depths = weights * grad_depth[:, None] if ctx.needs_input_grad[3] else None
    return tuple(g if needed else None
                 for g, needed in zip((*grads, grad_depths), ctx.needs_input_grad))


torch.library.register_autograd("lumivox::composite", _backward, setup_context=_setup_context)
first_derivative_only("composite_backward")
for _name in ("stratified_depths", "importance_depths", "merge_depths"):
    not_differentiable(_name)
