"""The grid field's per-sample work as one operator: hash-grid encoding,
density network, colour network, with the bits of those operators composed."""
import torch

from ._registration import check_count, check_same_device, first_derivative_only
from .grid import _grid_shapes
from .network import _layer_shapes


def grid_field(points, table, base_resolution, per_level_scale, density_weights, colour_input,
               colour_weights, /, encoded=None):
    """(density [M, Nd], colour [M, Nc]) of points [M, 3] in the unit cube:

        encoded = hash_grid_encoding(points, table, base_resolution, per_level_scale)
        density = mlp_network(encoded, [M, 0], density_weights, last_relu=False)
        colour  = mlp_network(density[:, 1:], colour_input, colour_weights, last_relu=False)

    with those operators' bits, computed block by block on the host (the
    activations of a block of points stay in the cache) and by the operators
    themselves on a GPU.  Differentiable in ``table``, every weight matrix and
    ``colour_input`` (the points get no gradient, as with hash_grid_encoding).
    With no colour weights, the colour is None.

    ``encoded``: the points' encoding [M, L·F] if the caller has it (rows of
    a gradient-free pass, say), taken as it is instead of encoding again; the
    table's gradient is still computed, through the encoding of ``points``.
    """
    density_weights, colour_weights = list(density_weights), list(colour_weights)
    args = (points, table, float(base_resolution), float(per_level_scale), density_weights,
            colour_input, colour_weights)
    if torch.is_grad_enabled() and any(getattr(t, "requires_grad", False) for t in
                                       (table, colour_input, *density_weights, *colour_weights)):
        layers = torch.ops.lumivox.grid_field(*args, encoded, True)
        nd = len(density_weights) - (encoded is not None)
        return layers[nd], (layers[-1] if colour_weights else None)
    out = torch.ops.lumivox.grid_field(*args, encoded, False)
    return out[0], (out[1] if colour_weights else None)


def _field_shapes(fn, points, table, base_resolution, per_level_scale, density_weights,
                  colour_input, colour_weights):
    """The widths of the encoding, each density layer and each colour layer."""
    rows, width = _grid_shapes(fn, points, table, base_resolution, per_level_scale,
                               colour_input=colour_input, density_weights=density_weights,
                               colour_weights=colour_weights)
    torch._check_value(len(density_weights) >= 1,
                       lambda: f"{fn}: density_weights must hold at least one matrix")
    torch._check(colour_input.dim() == 2 and colour_input.shape[0] == rows,
                 lambda: f"{fn}: colour_input must have one row per point ({rows}), got shape "
                         f"{list(colour_input.shape)}")
    encoded = points.new_empty((rows, width))
    density = _layer_shapes(fn, encoded, encoded.new_empty((rows, 0)), density_weights)
    torch._check_value(density[-1][1] >= 1, lambda: f"{fn}: the density network's last layer "
                                                     "must give at least one column")
    features = points.new_empty((rows, density[-1][1] - 1))
    colour = _layer_shapes(fn, features, colour_input, colour_weights) if colour_weights else []
    check_count(fn, "M = size 0 of points", rows)
    return [(rows, width)] + density + colour


def _check_encoded(fn, encoded, shape):
    torch._check_value(tuple(encoded.shape) == tuple(shape),
                       lambda: f"{fn}: encoded must be the points' encoding [M, L * F] = "
                               f"{list(shape)}, got shape {list(encoded.shape)}")


@torch.library.register_fake("lumivox::grid_field")
def _(points, table, base_resolution, per_level_scale, density_weights, colour_input,
      colour_weights, encoded=None, every_layer=True):
    shapes = _field_shapes("grid_field", points, table, base_resolution, per_level_scale,
                           density_weights, colour_input, colour_weights)
    nd = len(density_weights)
    if encoded is not None:
        check_same_device("grid_field", points=points, encoded=encoded)
        _check_encoded("grid_field", encoded, shapes[0])
    if not every_layer:
        shapes = [shapes[nd]] + ([shapes[-1]] if colour_weights else [])
    elif encoded is not None:
        shapes = shapes[1:]
    return [points.new_empty(shape, dtype=torch.float32) for shape in shapes]


@torch.library.register_fake("lumivox::grid_field_backward")
def _(grad_density, grad_colour, points, table, base_resolution, per_level_scale,
      density_weights, colour_input, colour_weights, encoded, layers,
      output_mask=(True, True, True)):
    fn = "grid_field_backward"
    check_same_device(fn, points=points, grad_density=grad_density, grad_colour=grad_colour,
                      encoded=encoded, layers=layers)
    shapes = _field_shapes(fn, points, table, base_resolution, per_level_scale, density_weights,
                           colour_input, colour_weights)
    _check_encoded(fn, encoded, shapes[0])
    shapes = shapes[1:]
    torch._check(len(layers) == len(shapes),
                 lambda: f"{fn}: layers must hold {len(shapes)} tensors (one per layer), got "
                         f"{len(layers)}")
    for j, (t, shape) in enumerate(zip(layers, shapes)):
        torch._check_value(tuple(t.shape) == shape, lambda: f"{fn}: layers[{j}] must have shape "
                                                            f"{list(shape)}, got {list(t.shape)}")
    nd = len(density_weights)
    colour_shape = shapes[-1] if colour_weights else (points.shape[0], 0)
    for name, t, shape in (("grad_density", grad_density, shapes[nd - 1]),
                           ("grad_colour", grad_colour, colour_shape)):
        torch._check_value(tuple(t.shape) == tuple(shape),
                           lambda: f"{fn}: {name} must have shape {list(shape)}, got "
                                   f"{list(t.shape)}")
    need_table, need_weights, need_input = output_mask
    need_input = need_input and bool(colour_weights)
    empty = points.new_empty((0,), dtype=torch.float32)
    return (table.new_empty(table.shape, dtype=torch.float32) if need_table else empty,
            [w.new_empty(w.shape, dtype=torch.float32) for w in density_weights]
            if need_weights else [],
            colour_input.new_empty(colour_input.shape, dtype=torch.float32)
            if need_input else points.new_empty((0,), dtype=torch.float32),
            [w.new_empty(w.shape, dtype=torch.float32) for w in colour_weights]
            if need_weights else [])


def _setup_context(ctx, inputs, output):
    (points, table, base_resolution, per_level_scale, density_weights, colour_input,
     colour_weights, *rest) = inputs
    # encoded and every_layer are among the inputs only when the call gave
    # them; the autograd formula is reached with every_layer true.
    encoded = rest[0] if rest else None
    ctx.every_layer = len(rest) < 2 or bool(rest[1])
    if not ctx.every_layer:
        return
    ctx.levels = (base_resolution, per_level_scale)
    ctx.counts = (len(density_weights), len(colour_weights))
    nd, nc = ctx.counts
    if encoded is None:
        encoded, *output = output
    # Only the two networks' results are differentiated; the encoding and
    # hidden layers are kept for the backward.
    ctx.given = bool(rest) and rest[0] is not None
    results = {nd - 1} | ({nd + nc - 1} if nc else set())
    ctx.mark_non_differentiable(*[t for j, t in enumerate(output) if j not in results],
                                *([] if ctx.given else [encoded]))
    ctx.set_materialize_grads(False)
    ctx.save_for_backward(points, table, colour_input, encoded, *density_weights,
                          *colour_weights, *output)


def _backward(ctx, grads):
    if not ctx.every_layer:
        raise RuntimeError("grid_field: a call with every_layer=False keeps no layers for the "
                           "backward; differentiate a call with every_layer=True "
                           "(lumivox_autograd.grid_field makes one)")
    (_, needs_table, _, _, needs_dw, needs_input, needs_cw, *flag) = ctx.needs_input_grad
    nd, nc = ctx.counts
    points, table, colour_input, encoded, *rest = ctx.saved_tensors
    dw, cw, layers = rest[:nd], rest[nd:nd + nc], rest[nd + nc:]
    if not ctx.given:
        grads = grads[1:]
    grad_density = grads[nd - 1]
    grad_colour = grads[nd + nc - 1] if nc else None
    if grad_density is None:
        grad_density = torch.zeros_like(layers[nd - 1])
    if grad_colour is None:
        grad_colour = (torch.zeros_like(layers[-1]) if nc
                       else points.new_zeros(points.shape[0], 0))
    need_weights = any(needs_dw) or any(needs_cw)
    grad_table, grad_dw, grad_input, grad_cw = torch.ops.lumivox.grid_field_backward(
        grad_density.contiguous(), grad_colour.contiguous(), points, table, *ctx.levels,
        list(dw), colour_input, list(cw), encoded, list(layers),
        [bool(needs_table), need_weights, bool(needs_input)])
    return (None, grad_table if needs_table else None, None, None,
            [g if n else None for g, n in zip(grad_dw, needs_dw)] if grad_dw else [None] * nd,
            grad_input if needs_input else None,
            [g if n else None for g, n in zip(grad_cw, needs_cw)] if grad_cw else [None] * nc,
            *[None for _ in flag])


torch.library.register_autograd("lumivox::grid_field", _backward, setup_context=_setup_context)
first_derivative_only("grid_field_backward")
