"""The grid field's per-sample work as one operator: hash-grid encoding,
density network, colour network, with the bits of those operators composed."""
import torch

from ._registration import check_count, check_same_device, first_derivative_only
from .grid import _grid_shapes
from .network import _layer_shapes


def grid_field(points, table, base_resolution, per_level_scale, density_weights, colour_input,
               colour_weights, /):
    """(density [M, Nd], colour [M, Nc]) of points [M, 3] in the unit cube:

        encoded = hash_grid_encoding(points, table, base_resolution, per_level_scale)
        density = mlp_network(encoded, [M, 0], density_weights, last_relu=False)
        colour  = mlp_network(density[:, 1:], colour_input, colour_weights, last_relu=False)

    with those operators' bits, computed block by block on the host (the
    activations of a block of points stay in the cache) and by the operators
    themselves on a GPU.  Differentiable in ``table``, every weight matrix and
    ``colour_input`` (the points get no gradient, as with hash_grid_encoding).
    With no colour weights, the colour is None.
    """
    density_weights, colour_weights = list(density_weights), list(colour_weights)
    args = (points, table, float(base_resolution), float(per_level_scale), density_weights,
            colour_input, colour_weights)
    if torch.is_grad_enabled() and any(getattr(t, "requires_grad", False) for t in
                                       (table, colour_input, *density_weights, *colour_weights)):
        layers = torch.ops.lumivox.grid_field(*args, True)
        nd = len(density_weights)
        return layers[nd], (layers[-1] if colour_weights else None)
    out = torch.ops.lumivox.grid_field(*args, False)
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


@torch.library.register_fake("lumivox::grid_field")
def _(points, table, base_resolution, per_level_scale, density_weights, colour_input,
      colour_weights, every_layer=True):
    shapes = _field_shapes("grid_field", points, table, base_resolution, per_level_scale,
                           density_weights, colour_input, colour_weights)
    nd = len(density_weights)
    if not every_layer:
        shapes = [shapes[nd]] + ([shapes[-1]] if colour_weights else [])
    return [points.new_empty(shape, dtype=torch.float32) for shape in shapes]


@torch.library.register_fake("lumivox::grid_field_backward")
def _(grad_density, grad_colour, points, table, base_resolution, per_level_scale,
      density_weights, colour_input, colour_weights, layers, output_mask=(True, True, True)):
    fn = "grid_field_backward"
    check_same_device(fn, points=points, grad_density=grad_density, grad_colour=grad_colour,
                      layers=layers)
    shapes = _field_shapes(fn, points, table, base_resolution, per_level_scale, density_weights,
                           colour_input, colour_weights)
    torch._check(len(layers) == len(shapes),
                 lambda: f"{fn}: layers must hold {len(shapes)} tensors (the encoding and one "
                         f"per layer), got {len(layers)}")
    for j, (t, shape) in enumerate(zip(layers, shapes)):
        torch._check_value(tuple(t.shape) == shape, lambda: f"{fn}: layers[{j}] must have shape "
                                                            f"{list(shape)}, got {list(t.shape)}")
    nd = len(density_weights)
    colour_shape = shapes[-1] if colour_weights else (points.shape[0], 0)
    for name, t, shape in (("grad_density", grad_density, shapes[nd]),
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
     colour_weights, *flag) = inputs
    ctx.levels = (base_resolution, per_level_scale)
    ctx.counts = (len(density_weights), len(colour_weights))
    nd, nc = ctx.counts
    # Only the two networks' results are differentiated; the encoding and
    # hidden layers are kept for the backward.
    results = {nd} | ({nd + nc} if nc else set())
    ctx.mark_non_differentiable(*[t for j, t in enumerate(output) if j not in results])
    ctx.set_materialize_grads(False)
    ctx.save_for_backward(points, table, colour_input, *density_weights, *colour_weights,
                          *output)


def _backward(ctx, grads):
    # every_layer is among the inputs only when the call gave it.
    (_, needs_table, _, _, needs_dw, needs_input, needs_cw, *flag) = ctx.needs_input_grad
    nd, nc = ctx.counts
    points, table, colour_input, *rest = ctx.saved_tensors
    dw, cw, layers = rest[:nd], rest[nd:nd + nc], rest[nd + nc:]
    grad_density = grads[nd]
    grad_colour = grads[nd + nc] if nc else points.new_zeros(points.shape[0], 0)
    if grad_density is None:
        grad_density = torch.zeros_like(layers[nd])
    if grad_colour is None:
        grad_colour = torch.zeros_like(layers[-1])
    need_weights = any(needs_dw) or any(needs_cw)
    grad_table, grad_dw, grad_input, grad_cw = torch.ops.lumivox.grid_field_backward(
        grad_density.contiguous(), grad_colour.contiguous(), points, table, *ctx.levels,
        list(dw), colour_input, list(cw), list(layers),
        [bool(needs_table), need_weights, bool(needs_input)])
    return (None, grad_table if needs_table else None, None, None,
            [g if n else None for g, n in zip(grad_dw, needs_dw)] if grad_dw else [None] * nd,
            grad_input if needs_input else None,
            [g if n else None for g, n in zip(grad_cw, needs_cw)] if grad_cw else [None] * nc,
            *[None for _ in flag])


torch.library.register_autograd("lumivox::grid_field", _backward, setup_context=_setup_context)
first_derivative_only("grid_field_backward")
