"""The grid field seen through a pixel's footprint (lumivox-train
--pixel-footprint).

A ray stands for its whole pixel: at depth t the pixel covers a square about
`t · a` wide, `a` the angle between neighbouring pixels' rays.  A level of
the hash grid whose cells are much smaller than that square cannot be seen
by the pixel, only its average over the square, and averaging a level's
trilinear interpolant over many cells leaves little of its features.  So each
level's features at a sample are scaled by

    w_l = erf(1 / (sqrt(8) · s · n_l)),

with `n_l` the level's resolution (cells across the unit cube) and `s` the
standard deviation of a point spread uniformly over the pixel's square at
the sample's depth, `t · a / sqrt(12)`, in unit-cube lengths: the part of a
feature pattern with the level's period that survives a Gaussian blur of
that width.  w_l is about 1 for cells wider than the footprint and falls as
1/(s · n_l) below it, so the fine levels speak only where the camera is
close enough to resolve them.  The scaling sits between the encoding and
the density network; the encoding stays one operator and its table gradient
is the operator's backward of the scaled-back gradient.

The angle `a` is the training cameras' (the checkpoint keeps it as the grid
setting `footprint_angle`, present only for fields trained this way); every
tool that renders such a checkpoint uses it, whatever size it renders at.
"""
import math

import torch
from torch import nn

from lumivox_app.field import grid

SQRT12 = math.sqrt(12.0)


def level_resolutions(config):
    """Cells across the unit cube of each level, as the encoding takes them."""
    scale = grid.per_level_scale(config)
    return [math.floor(config["base_resolution"] * scale ** l) for l in range(config["levels"])]


def unit_spread(config):
    """Standard deviation of a pixel's footprint per unit depth, in unit-cube
    lengths (the box's sides averaged geometrically)."""
    aabb = config["aabb"]
    extent = math.prod(aabb[3 + i] - aabb[i] for i in range(3)) ** (1.0 / 3.0)
    return config["footprint_angle"] / (SQRT12 * extent)


def pixel_angle(directions, height, width):
    """Angle between neighbouring pixels' rays [H·W, 3] of one view (the
    geometric mean of the row and column spacing, averaged over the image),
    on one thread so that the value, kept in checkpoints, has the same bits
    whatever the thread count."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        d = directions[:height * width].double().view(height, width, 3)
        across = (d[:, 1:] - d[:, :-1]).norm(dim=2).mean() if width > 1 else None
        down = (d[1:] - d[:-1]).norm(dim=2).mean() if height > 1 else None
        parts = [float(v) for v in (across, down) if v is not None]
        if not parts:
            raise ValueError("pixel_angle: a 1 x 1 image has no neighbouring pixels")
        return math.prod(parts) ** (1.0 / len(parts))
    finally:
        torch.set_num_threads(threads)


def level_weights(config, spread):
    """[M, L]: each level's weight at samples whose footprints have standard
    deviations `spread` [M] (unit-cube lengths; 0 gives weight 1)."""
    n = torch.tensor([math.sqrt(8.0) * r for r in level_resolutions(config)],
                     dtype=spread.dtype)
    # 1 / (sqrt(8) s n) is exact IEEE arithmetic; erf's vector and scalar
    # loops may round differently, hence slices of a fixed size.
    return grid.serial_elementwise(torch.erf, 1.0 / (spread[:, None] * n[None, :]))


def scale_levels(encoded, weights):
    """Encodings [M, L·F] (levels one after another) times their levels'
    weights [M, L]."""
    m, levels = weights.shape
    return (encoded.view(m, levels, -1) * weights[:, :, None]).view(m, -1)


def spreads(field, t_starts, t_ends):
    """Footprint standard deviations [M] of samples, at their midpoints."""
    return (0.5 * t_starts + 0.5 * t_ends) * unit_spread(field.config)


def density(field, ops, points, spread, known=None):
    """GridField.density with each level's features scaled by its weight at
    footprints `spread` [M].  `known`: a gradient-free pass at these points
    (see known_pass) whose rows are reused; only gradients are computed."""
    cfg = field.config
    weights = level_weights(cfg, spread)
    if known is not None:
        encoded = grid.KnownEncoding.apply(field.table, known, points)
        out = grid.KnownDensity.apply(scale_levels(encoded, weights), known, *field.density_layers)
    else:
        encoded = ops.hash_grid_encoding(points, field.table, cfg["base_resolution"], field.scale)
        out = ops.mlp(scale_levels(encoded, weights), field.empty.new_zeros(points.shape[0], 0),
                      list(field.density_layers), last_relu=False)
    return grid.TruncExp.apply(out[:, 0]), out[:, 1:]


@torch.no_grad()
def known_pass(field, points, spread):
    """Densities [M] of the gradient-free pass at points with footprints, and
    a grid.Known holding the unscaled encoding (for the table's gradient)
    and the density network's layers on the scaled one."""
    import lumivox_autograd as la

    cfg = field.config
    encoded = la.hash_grid_encoding(points, field.table, cfg["base_resolution"], field.scale)
    scaled = scale_levels(encoded, level_weights(cfg, spread))
    layers = torch.ops.lumivox.mlp_network_layers(scaled, scaled.new_zeros(points.shape[0], 0),
                                                  list(field.density_layers), False)
    known = grid.Known(encoded, layers, (cfg["base_resolution"], field.scale))
    return grid.TruncExp.apply(layers[-1][:, 0]), known


class FootprintModel(nn.Module):
    """The field's density and colour at samples with footprints, as one
    module (DistributedDataParallel wraps this one when footprints are on)."""

    def __init__(self, field):
        super().__init__()
        self.field = field

    def forward(self, ops, points, directions, spread, known=None):
        sigma, geometry = density(self.field, ops, points, spread, known)
        return sigma, self.field.colour(ops, geometry, directions)


def march(field, ops, occupancy, origins, directions, near, far, seed=0, offset=0, groups=1):
    """grid.march with the footprints: jittered marching in `groups` runs of
    rays (run g with offset `offset + g`), then the samples behind where the
    field with footprints turns a ray opaque dropped.  Returns grid.Samples
    with the kept samples' rows of the gradient-free pass."""
    import lumivox_autograd as la

    aabb = torch.tensor(field.config["aabb"])
    step = grid.step_size(field.config)
    n = origins.shape[0]
    near, far = grid.clip_to_box(origins, directions, aabb, near, far)
    size = n // groups if groups > 1 else n
    offsets_all, starts, ends, base = [torch.zeros(1, dtype=torch.int64)], [], [], 0
    for g in range(groups):
        sl = slice(g * size, n if g == groups - 1 else (g + 1) * size)
        offsets, t0, t1 = ops.march_rays(origins[sl], directions[sl], near[sl], far[sl], occupancy,
                                         aabb, step, True, seed, offset + g)
        offsets_all.append(offsets[1:] + base)
        starts.append(t0)
        ends.append(t1)
        base += int(offsets[-1])
    offsets, t0, t1 = torch.cat(offsets_all), torch.cat(starts), torch.cat(ends)
    with torch.no_grad():
        points, _ = grid.sample_points(field, origins, directions, t0, t1, offsets)
        sigma, known = known_pass(field, points, spreads(field, t0, t1))
        offsets, t0, t1, kept = la.visible_samples(sigma, t0, t1, offsets, grid.TERMINATE_BELOW)
    return grid.Samples((offsets, t0, t1), known.select(kept))


def render(field, ops, occupancy, origins, directions, near, far, chunk=32768):
    """Colour [P, 3] of rays, unjittered, without gradient, every level
    weighted by the footprint at each sample (occupancy an OccupancyGrid)."""
    aabb = torch.tensor(field.config["aabb"])
    background = torch.tensor(field.config["background"])
    out = []
    with torch.no_grad():
        for start in range(0, origins.shape[0], chunk):
            o, d = origins[start:start + chunk], directions[start:start + chunk]
            n = o.shape[0]
            lo, hi = grid.clip_to_box(o, d, aabb, torch.full((n,), float(near)),
                                      torch.full((n,), float(far)))
            offsets, t0, t1 = ops.march_rays(o, d, lo, hi, occupancy.occupancy, aabb,
                                             grid.step_size(field.config), False, 0, 0)
            points, _ = grid.sample_points(field, o, d, t0, t1, offsets)
            sigma, geometry = density(field, ops, points, spreads(field, t0, t1))
            kept_offsets, k0, k1, kept = ops.visible(sigma, t0, t1, offsets, grid.TERMINATE_BELOW)
            dirs = d.index_select(0, grid.TorchGridOps._segments(kept_offsets, k0.numel()))
            rgb = field.colour(ops, geometry.index_select(0, kept), dirs)
            colour, opacity, _, _ = ops.composite_packed(sigma.index_select(0, kept), rgb, k0, k1,
                                                         kept_offsets)
            out.append(colour + (1.0 - opacity)[:, None] * background)
    return torch.cat(out) if out else torch.zeros(0, 3)


class AtFootprint:
    """The field's density with one footprint everywhere, for code that asks
    a field for densities at bare points (the occupancy grid's updates)."""

    def __init__(self, field, spread):
        self.field, self.config, self.spread = field, field.config, float(spread)

    def density(self, ops, points):
        return density(self.field, ops, points, points.new_full((points.shape[0],), self.spread))


def at_distance(field, distance):
    """The field seen everywhere with the footprint a pixel of the training
    cameras has at `distance` (AtFootprint)."""
    return AtFootprint(field, distance * unit_spread(field.config))


def update_occupancy(occupancy, field, ops, step, distance):
    """grid.update_occupancy on the field seen with the footprint at
    `distance` (the training cameras' mean distance to the scene)."""
    grid.update_occupancy(occupancy, at_distance(field, distance), ops, step)
