"""Encodings for radiance fields: the multiresolution hash grid of trainable
features (for positions) and spherical harmonics (for view directions).

Both gradients are computed without floating-point atomics: they have the
same bits at any thread count and on both backends.
"""
import math

import torch

from ._registration import check_int, check_same_device, first_derivative_only

MAX_RESOLUTION = 2 ** 21


def hash_grid_encoding(points, table, base_resolution, per_level_scale):
    """[N, L·F] features of points [N, 3] in the unit cube from table [L, T, F].

    Level l has resolution R = floor(base_resolution · per_level_scale^l)
    (in double precision; 1 <= R <= 2^21).  Each coordinate is clamped to
    [0, 1] (a NaN coordinate counts as 0), p = x·R in float32, the cell is
    min(floor(p), R − 1) and f = p − cell.  Corner b (bit 0 along x, bit 1
    along y, bit 2 along z) at vertex (i, j, k) uses entry
    i + (R+1)·(j + (R+1)·k) when (R+1)^3 <= T (a dense level), otherwise
    (i ⊕ j·2654435761 ⊕ k·805459861) mod T in unsigned 32-bit arithmetic,
    with weight (w_x·w_y)·w_z, w = f where b's bit is set and 1 − f where
    not.  Column l·F + q is the fused multiply-add chain over b = 0 … 7 of
    w_b · table[l, entry_b, q], from 0.

    Differentiable in ``table`` only: the points get no gradient.  The
    table's gradient is deterministic: each entry's is the fused
    multiply-add chain of w_b · grad[n, l·F + q] over the (n, b) that reach
    it, in ascending order.
    """
    return torch.ops.lumivox.hash_grid_encoding(points, table, float(base_resolution),
                                                float(per_level_scale))


def sh_encoding(directions, degree):
    """[N, degree²]: the real spherical-harmonics basis, bands 0 … degree − 1,
    of directions [N, 3] (unit vectors; the polynomials are evaluated as
    given), degree 1 … 5.  Differentiable in ``directions``.
    """
    check_int(degree, "sh_encoding", "degree")
    return torch.ops.lumivox.sh_encoding(directions, degree)


def _resolution(base_resolution, per_level_scale, level):
    try:
        return float(base_resolution) * math.pow(float(per_level_scale), level)
    except OverflowError:
        return math.inf


def _grid_shapes(fn, points, table, base_resolution, per_level_scale, **more):
    check_same_device(fn, points=points, table=table, **more)
    torch._check(points.dim() == 2 and points.shape[1] == 3,
                 lambda: f"{fn}: points must have shape [N, 3], got {list(points.shape)}")
    torch._check(table.dim() == 3,
                 lambda: f"{fn}: table must be 3-D [L, T, F], got shape {list(table.shape)}")
    levels, entries, features = table.shape
    torch._check(entries >= 1, lambda: f"{fn}: table must hold at least one entry per level "
                                       f"(T >= 1), got shape {list(table.shape)}")
    level = _first_level_outside(base_resolution, per_level_scale, levels)
    if level is not None:
        resolution = _resolution(base_resolution, per_level_scale, level)
        # ValueError, as the operator raises.
        torch._check_value(False,
                           lambda: f"{fn}: level {level}'s resolution floor(base_resolution * "
                                   f"per_level_scale^{level}) = {resolution // 1} is outside "
                                   f"1 ... 2^21 (base_resolution {base_resolution}, "
                                   f"per_level_scale {per_level_scale})")
    return points.shape[0], levels * features


def _first_level_outside(base_resolution, per_level_scale, levels):
    """The first of ``levels`` levels whose resolution is outside 1 ... 2^21,
    or None, in a few evaluations whatever the level count: levels 0 and 1
    catch a per_level_scale that is not positive and finite, and past them
    the resolution is monotonic in the level, so the last level decides and
    a bisection finds the first one outside."""
    def outside(level):
        return not 1 <= _resolution(base_resolution, per_level_scale, level) // 1 <= MAX_RESOLUTION

    for level in range(min(levels, 2)):
        if outside(level):
            return level
    if levels <= 2 or not outside(levels - 1):
        return None
    inside, out = 1, levels - 1
    while out - inside > 1:
        mid = (inside + out) // 2
        inside, out = (inside, mid) if outside(mid) else (mid, out)
    return out


@torch.library.register_fake("lumivox::hash_grid_encoding")
def _(points, table, base_resolution, per_level_scale):
    n, width = _grid_shapes("hash_grid_encoding", points, table, base_resolution,
                            per_level_scale)
    return points.new_empty((n, width), dtype=torch.float32)


def _grid_backward_fake(fn):
    def fake(grad, points, table, base_resolution, per_level_scale):
        n, width = _grid_shapes(fn, points, table, base_resolution, per_level_scale, grad=grad)
        torch._check(tuple(grad.shape) == (n, width),
                     lambda: f"{fn}: grad must have the encoding's shape [N, L * F] = "
                             f"{[n, width]}, got {list(grad.shape)}")
        return table.new_empty(table.shape, dtype=torch.float32)
    return fake


torch.library.register_fake("lumivox::hash_grid_encoding_backward",
                            _grid_backward_fake("hash_grid_encoding_backward"))
torch.library.register_fake("lumivox::_hash_grid_encoding_backward_sorted",
                            _grid_backward_fake("hash_grid_encoding_backward_sorted"))


def _grid_setup_context(ctx, inputs, output):
    points, table, base_resolution, per_level_scale = inputs
    ctx.levels = (base_resolution, per_level_scale)
    # The backward reads only the table's shape; the table itself is saved
    # (no copy) so that the backward operator can take it.
    ctx.save_for_backward(points, table)


def _grid_backward(ctx, grad):
    points, table = ctx.saved_tensors
    grad_table = None
    if ctx.needs_input_grad[1]:
        grad_table = torch.ops.lumivox.hash_grid_encoding_backward(grad, points, table,
                                                                   *ctx.levels)
    return None, grad_table, None, None


torch.library.register_autograd("lumivox::hash_grid_encoding", _grid_backward,
                                setup_context=_grid_setup_context)


def _sh_shapes(fn, directions, degree, **more):
    check_same_device(fn, directions=directions, **more)
    torch._check(directions.dim() == 2 and directions.shape[1] == 3,
                 lambda: f"{fn}: directions must have shape [N, 3], got "
                         f"{list(directions.shape)}")
    torch._check(1 <= degree <= 5, lambda: f"{fn}: degree must be 1 ... 5, got {degree}")
    return directions.shape[0], degree * degree


@torch.library.register_fake("lumivox::sh_encoding")
def _(directions, degree):
    shape = _sh_shapes("sh_encoding", directions, degree)
    return directions.new_empty(shape, dtype=torch.float32)


@torch.library.register_fake("lumivox::sh_encoding_backward")
def _(grad, directions, degree):
    fn = "sh_encoding_backward"
    shape = _sh_shapes(fn, directions, degree, grad=grad)
    torch._check(tuple(grad.shape) == shape,
                 lambda: f"{fn}: grad must have the encoding's shape [N, degree^2] = "
                         f"{list(shape)}, got {list(grad.shape)}")
    return directions.new_empty(directions.shape, dtype=torch.float32)


def _sh_setup_context(ctx, inputs, output):
    directions, degree = inputs
    ctx.degree = degree
    ctx.save_for_backward(directions)


def _sh_backward(ctx, grad):
    directions, = ctx.saved_tensors
    return torch.ops.lumivox.sh_encoding_backward(grad, directions, ctx.degree), None


torch.library.register_autograd("lumivox::sh_encoding", _sh_backward,
                                setup_context=_sh_setup_context)
for _name in ("hash_grid_encoding_backward", "_hash_grid_encoding_backward_sorted",
              "sh_encoding_backward"):
    first_derivative_only(_name)
