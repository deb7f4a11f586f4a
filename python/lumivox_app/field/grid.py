"""The hash-grid radiance field that lumivox-train fits by default, and
how it renders rays, written twice over the same arithmetic:

- `lumivox`: hash_grid_encoding, sh_encoding, mlp_network, march_rays,
  the early-termination operator, composite_packed and rendering_loss of
  lumivox_autograd;
- `torch`: the same steps in plain PyTorch as a user writes them (the
  hash grid by index arithmetic and gathers, marching by a mask over every
  step of every ray, packed compositing with segment cumulative sums and
  index_add_), the baseline of benchmarks/bench_train.py.

Both engines run the same module (`GridField`), so they start from the same
parameters.

The field.  A point inside the box `aabb` is scaled to the unit cube and
encoded by a multiresolution hash grid (16 levels of 2 features, base
resolution 16, the finest chosen for the scene).  A density network
(mlp_network: one hidden ReLU layer of 64, a linear last layer) maps the
encoding to a raw density and 15 geometry features; the density is
exp(raw) (its gradient clamped, "truncated exp").  A colour network (two
hidden ReLU layers of 64) maps the geometry features and the degree-4
spherical harmonics of the view direction to RGB through a sigmoid.  The
networks have no biases (lumivox's network has none; the hash grid's
features play that part).

Rendering a batch of rays: each ray is clipped to the box, marched at a
fixed step through the occupied cells of the occupancy grid (jittered while
training), the densities of those samples computed without gradient, the
samples behind the point where transmittance falls below 1e-4 dropped,
and the field evaluated with gradient on the rest and composited front to
back; the opacity left over shows the background colour.  The lumivox
engine keeps the gradient-free pass's encoding and reuses the rows of the
samples left (`Known`), and runs encoding, density and colour networks as
the one grid_field operator (`GridField.fused`; with it off, the operators
one by one, keeping the density layers too, with the same bits); plain
PyTorch evaluates them again.  Rendering
without gradients (`render`) draws the same image with less work: the
density part runs once per sample, front to back, and not at all behind
where a ray turns opaque, and the colour network only on the samples kept.

The occupancy grid starts with every cell occupied; its updates keep a
cell while its density passes 0.01 (or the grid's mean), and from step
128 on only where one marching step through it would stop 1 % of the
light: early on, cells the field has not learnt yet stay in; once the
field has found its surfaces, rays skip the faint haze around them.
"""
import math

import torch
from torch import nn

SH_DEGREE = 4
TERMINATE_BELOW = 1e-4  # transmittance under which a ray's later samples are dropped
# The same for frames only shown as 8-bit colour (the viewer's): dropping the
# samples behind a transmittance of tau moves a pixel by at most tau times the
# largest colour or background value, here under half an 8-bit step.
VIEW_TERMINATE_BELOW = 1.0 / 512


def default_config(aabb=(-1.0, -1.0, -1.0, 1.0, 1.0, 1.0), finest_resolution=512):
    """The model's settings, stored with every checkpoint."""
    return {"aabb": [float(v) for v in aabb], "levels": 16, "features": 2, "log2_table": 17,
            "base_resolution": 16, "finest_resolution": int(finest_resolution),
            "geometry_features": 15, "hidden": 64, "occupancy_resolution": 64,
            "occupancy_threshold": 0.01, "occupancy_opacity": 0.01, "occupancy_strict_from": 128,
            "steps_across": 256, "background": [1.0, 1.0, 1.0]}


def per_level_scale(config):
    """Growth of the resolution from level to level, from base to finest."""
    return math.exp(math.log(config["finest_resolution"] / config["base_resolution"])
                    / (config["levels"] - 1))


def step_size(config):
    """Marching step: the box's diagonal over `steps_across` (for an
    unbounded scene the shortest step, near the cameras)."""
    lo, hi = torch.tensor(config["aabb"][:3]), torch.tensor(config["aabb"][3:])
    return float((hi - lo).norm()) / config["steps_across"]


# ------------------------------------------------------- unbounded scenes
#
# A scene without walls (config "scene": "unbounded"; absent means an
# object, as every checkpoint before it) keeps the box `aabb` as its inner
# part, where the hash grid is finest, and reaches out to the box grown
# 2^(cascades - 1) times about its centre:
# - marching: `cascades` occupancy grids, grid l over the box grown 2^l
#   times, and steps growing with depth, dt = max(t * cone_angle, step)
#   (march_rays' cascades and cone angle), so that far content costs a few
#   samples a ray;
# - the field: a point is contracted before encoding (contract_points), so
#   that all of space fits the hash grid's cube, the box in its middle half.

CASCADES = 6          # grids of an unbounded scene: the box grown up to 32 times
CONE_ANGLE = 1 / 128  # unbounded_config's step growth when none is given: about 2 samples a cell
FOOTPRINTS_A_STEP = 2  # lumivox-train's default step growth: two pixels' footprints a step


def footprint_cone_angle(focal):
    """The cone angle at which a step far from the camera spans
    FOOTPRINTS_A_STEP pixels' footprints (a pixel subtends about 1 / focal,
    the focal length in pixels), kept within [1/512, 1/16].  Sampling finer
    than the pixels resolve costs samples without showing more: on 48 x 48
    photos (focal 60), 1/30 in place of 1/128 kept a third of the samples a
    ray at equal held-out PSNR."""
    return min(1 / 16, max(1 / 512, FOOTPRINTS_A_STEP / float(focal)))


def unbounded(config):
    """Whether a grid configuration describes a scene without walls."""
    return config.get("scene", "object") == "unbounded"


def unbounded_config(config, cascades=CASCADES, cone_angle=CONE_ANGLE):
    """An object's grid configuration made unbounded: the new keys, and the
    finest resolution doubled, since the box fills half the hash grid's cube
    on each axis."""
    config = dict(config)
    config.update(scene="unbounded", cascades=int(cascades), cone_angle=float(cone_angle),
                  finest_resolution=2 * int(config["finest_resolution"]))
    return config


def march_box(config):
    """The box rays are marched in: `aabb`, grown 2^(cascades - 1) times about
    its centre for an unbounded scene."""
    aabb = torch.tensor(config["aabb"])
    if not unbounded(config):
        return aabb
    centre, half = (aabb[:3] + aabb[3:]) / 2, (aabb[3:] - aabb[:3]) / 2
    grow = 2.0 ** (config["cascades"] - 1)
    return torch.cat([centre - half * grow, centre + half * grow])


def cone_angle(config):
    """march_rays' cone angle: 0 (fixed steps) for an object."""
    return float(config["cone_angle"]) if unbounded(config) else 0.0


def contract_points(config, points, aabb=None):
    """World points [M, 3] -> the hash grid's unit cube.  An object: the box
    scaled onto the cube, points outside it clamped to its faces.  An
    unbounded scene: u = 2 (p - lo) / (hi - lo) - 1 puts the box at
    [-1, 1]^3; a point with n = max_i |u_i| > 1 moves to (2 - 1/n) u / n, so
    all of space lands in [-2, 2]^3 and (u + 2) / 4 maps that onto the cube.
    The max-norm keeps the contraction the identity on the whole box and
    makes the contracted space a cube, which the hash grid covers exactly
    (with the Euclidean norm the box's corners would be squeezed and the
    contracted space a ball, leaving half the grid's cube unused).
    Differentiable in the points (`aabb`: config's box as a tensor on the
    points' device, made here when not given)."""
    if aabb is None:
        aabb = torch.tensor(config["aabb"], device=points.device)
    unit = (points - aabb[:3]) / (aabb[3:] - aabb[:3])
    if not unbounded(config):
        return unit.clamp(0, 1)
    u = unit * 2 - 1
    n = u.abs().amax(1, keepdim=True).clamp_min(1.0)   # 1 inside the box: no change there
    return ((u * ((2 - 1 / n) / n) + 2) / 4).clamp(0, 1)


# PyTorch runs an element-wise operation of 32,768 elements or more on
# several threads, each slice through its vectorised loop with a scalar
# tail; the two loops round exp differently, so which element takes which
# loop, and the result's bits, would follow the thread count.  Applied a
# slice of SERIAL_SLICE elements at a time, every slice runs on the calling
# thread with the same split, at any thread count.
SERIAL_SLICE = 1 << 14


def serial_elementwise(fn, x):
    """fn(x) for an element-wise fn, with bits independent of the thread count."""
    if x.numel() <= SERIAL_SLICE:
        return fn(x)
    return torch.cat([fn(part) for part in x.reshape(-1).split(SERIAL_SLICE)]).view(x.shape)


class TruncExp(torch.autograd.Function):
    """exp(x), with the gradient's exponent clamped at 15 so that a large raw
    density cannot blow the step up."""

    @staticmethod
    def forward(ctx, x):
        ctx.save_for_backward(x)
        return serial_elementwise(torch.exp, x)

    @staticmethod
    def backward(ctx, grad):
        (x,) = ctx.saved_tensors
        return grad * serial_elementwise(torch.exp, x.clamp(max=15))


class Known:
    """A gradient-free density pass of the lumivox engine at some points:
    the hash-grid encoding [M, L F] and the density network's layers, with
    `rows` selecting the points a later pass asks for (all of them until
    `select` narrows them).  Every lumivox operator computes each point's
    row on its own, so these rows equal what the operators give on the
    selected points alone, and that later pass needs only their backward."""

    def __init__(self, encoded, layers, levels, rows=None):
        self.encoded, self.layers, self.levels, self.rows = encoded, layers, levels, rows

    def select(self, rows):
        """The same pass at points[rows] (rows an int64 index)."""
        return Known(self.encoded, self.layers, self.levels,
                     rows if self.rows is None else self.rows[rows])

    def take(self, t):
        return t if self.rows is None else t.index_select(0, self.rows)


class KnownEncoding(torch.autograd.Function):
    """hash_grid_encoding(points, table) from a Known: the stored rows, and
    the table's gradient from the operator's backward."""

    @staticmethod
    def forward(ctx, table, known, points):
        ctx.save_for_backward(points, table)
        ctx.levels = known.levels
        return known.take(known.encoded)

    @staticmethod
    def backward(ctx, grad):
        points, table = ctx.saved_tensors
        grad_table = torch.ops.lumivox.hash_grid_encoding_backward(grad.contiguous(), points, table,
                                                                   *ctx.levels)
        return grad_table, None, None


class KnownDensity(torch.autograd.Function):
    """The density network (mlp_network, linear last layer) on an encoding
    from a Known: the stored layers' rows, and the gradients from the
    operator's backward."""

    @staticmethod
    def forward(ctx, encoded, known, *weights):
        layers = [known.take(t) for t in known.layers]
        ctx.save_for_backward(encoded, *weights, *layers)
        ctx.count = len(weights)
        return layers[-1]

    @staticmethod
    def backward(ctx, grad):
        encoded, *rest = ctx.saved_tensors
        weights, layers = rest[:ctx.count], rest[ctx.count:]
        grad_a, _, grad_weights = torch.ops.lumivox.mlp_network_backward(
            grad.contiguous(), encoded, encoded.new_zeros(encoded.shape[0], 0), weights, layers,
            False, [ctx.needs_input_grad[0], False, any(ctx.needs_input_grad[2:])])
        return (grad_a if ctx.needs_input_grad[0] else None, None,
                *(grad_weights if grad_weights else [None] * ctx.count))


def _uniform(gen, rows, cols, bound):
    return (torch.rand(rows, cols, generator=gen) * 2 - 1) * bound


class GridField(nn.Module):
    """Density [M] and colour [M, 3] of points [M, 3] in the unit cube, seen
    along unit directions [M, 3]."""

    def __init__(self, config, seed=0):
        super().__init__()
        self.config = dict(config)
        gen = torch.Generator().manual_seed(seed)
        L, F, T = config["levels"], config["features"], 2 ** config["log2_table"]
        h, geo = config["hidden"], config["geometry_features"]
        # Small random features, as hash-grid fields start.
        self.table = nn.Parameter((torch.rand(L, T, F, generator=gen) * 2 - 1) * 1e-4)
        # He-uniform hidden layers (ReLU), 1/sqrt(fan_in) for the last.
        self.density_layers = nn.ParameterList([
            nn.Parameter(_uniform(gen, L * F, h, math.sqrt(6 / (L * F)))),
            nn.Parameter(_uniform(gen, h, 1 + geo, 1 / math.sqrt(h)))])
        k = geo + SH_DEGREE ** 2
        self.colour_layers = nn.ParameterList([
            nn.Parameter(_uniform(gen, k, h, math.sqrt(6 / k))),
            nn.Parameter(_uniform(gen, h, h, math.sqrt(6 / h))),
            nn.Parameter(_uniform(gen, h, 3, 1 / math.sqrt(h)))])
        self.scale = per_level_scale(config)
        # The lumivox engine's per-sample work as one operator (uses_fused);
        # False runs the operators one by one, with the same bits.
        self.fused = True
        self.register_buffer("empty", torch.zeros(0), persistent=False)
        # Per-photo appearance (config "appearance" > 0): a learned vector per
        # training photo joins the colour network's input after the
        # direction's harmonics; views without one (held-out, new cameras)
        # take the mean vector.  The first colour layer is drawn again with
        # `dim` more rows after every other parameter, so that those start
        # the same with or without it.
        dim = int(config.get("appearance", 0))
        if dim > 0:
            self.colour_layers[0] = nn.Parameter(_uniform(gen, k + dim, h, math.sqrt(6 / (k + dim))))
            self.appearance = nn.Parameter(torch.zeros(int(config["appearance_views"]), dim))

    def uses_fused(self, ops, points):
        """Whether the lumivox engine runs the field's per-sample work as the
        one grid_field operator (the same bits as the operators one by one):
        by default, unless `fused` is set False or the points need a
        gradient (pose refinement), which only the composed path gives."""
        return self.fused and ops.name == "lumivox" and not points.requires_grad

    def _grid_field(self, points, colour_input=None, known=None):
        """lumivox_autograd.grid_field on this field's parameters: the density
        network's result [M, 1 + geo], and the colour network's raw output
        [M, 3] on its features and `colour_input` (None: no colour); with a
        Known, its encoding's rows are used instead of encoding again."""
        import lumivox_autograd as la

        colour = colour_input is not None
        if not colour:
            colour_input = self.empty.new_zeros(points.shape[0], 0)
        return la.grid_field(points, self.table, self.config["base_resolution"], self.scale,
                             list(self.density_layers), colour_input,
                             list(self.colour_layers) if colour else [],
                             encoded=None if known is None else known.take(known.encoded))

    def density(self, ops, points, known=None):
        """Density [M] and geometry features [M, geo] of unit-cube points.
        `known`: what a gradient-free pass computed at these points (see
        Known); its values are taken as they are and only the gradients are
        computed, with the bits a fresh pass would give."""
        if self.uses_fused(ops, points):
            out, _ = self._grid_field(points, known=known)
        elif known is not None:
            encoded = KnownEncoding.apply(self.table, known, points)
            if known.layers is None:  # the fused pass's Known: the encoding only
                out = ops.mlp(encoded, self.empty.new_zeros(points.shape[0], 0),
                              list(self.density_layers), last_relu=False)
            else:
                out = KnownDensity.apply(encoded, known, *self.density_layers)
        else:
            encoded = ops.hash_grid_encoding(points, self.table, self.config["base_resolution"],
                                             self.scale)
            if points.requires_grad and ops.name == "lumivox":
                # lumivox's encoding gives the points no gradient: plain
                # PyTorch's trilinear weights add it (their values cancel, so
                # the encoding keeps lumivox's bits).
                twin = TorchGridOps.hash_grid_encoding(points, self.table.detach(),
                                                       self.config["base_resolution"], self.scale)
                encoded = encoded + (twin - twin.detach())
            out = ops.mlp(encoded, self.empty.new_zeros(points.shape[0], 0),
                          list(self.density_layers), last_relu=False)
        return TruncExp.apply(out[:, 0]), out[:, 1:]

    @torch.no_grad()
    def density_known(self, points):
        """The lumivox engine's gradient-free density pass: densities [M] and
        a Known of every point, whose rows later passes reuse.  With the
        fused operator only the encoding is kept (the table's reads are
        what a sample's density costs most): the pass on the samples left
        runs the density network again, block by block, which costs less
        than writing its layers for every sample and gathering the rows
        left."""
        import lumivox_autograd as la

        encoded = la.hash_grid_encoding(points, self.table, self.config["base_resolution"],
                                        self.scale)
        levels = (self.config["base_resolution"], self.scale)
        if self.fused:
            known = Known(encoded, None, levels)
            out, _ = self._grid_field(points, known=known)
            return TruncExp.apply(out[:, 0]), known
        layers = torch.ops.lumivox.mlp_network_layers(encoded, encoded.new_zeros(points.shape[0], 0),
                                                      list(self.density_layers), False)
        return TruncExp.apply(layers[-1][:, 0]), Known(encoded, layers, levels)

    def colour_input(self, ops, directions, appearance=None):
        """The colour network's input after the geometry features: the
        harmonics of directions [M, 3], then with per-photo appearance the
        samples' vectors `appearance` [M, dim] (or one vector [dim] for all;
        None: the mean vector)."""
        sh = ops.sh_encoding(directions, SH_DEGREE)
        if hasattr(self, "appearance"):
            if appearance is None:
                appearance = self.appearance.mean(0)
            if appearance.dim() == 1:
                appearance = appearance.expand(sh.shape[0], -1)
            sh = torch.cat([sh, appearance], 1)
        return sh

    def colour(self, ops, geometry, directions, appearance=None):
        """RGB [M, 3] of geometry features [M, geo] seen along directions [M, 3]
        (`appearance`: see colour_input)."""
        sh = self.colour_input(ops, directions, appearance)
        return serial_elementwise(
            torch.sigmoid, ops.mlp(geometry, sh, list(self.colour_layers), last_relu=False))

    def forward(self, ops, points, directions, known=None, views=None):
        """Density and colour; `views` [M] (int64): the training photo of each
        sample, whose appearance vector it takes (None: the mean vector)."""
        appearance = None
        if views is not None and hasattr(self, "appearance"):
            appearance = self.appearance.index_select(0, views)
        if self.uses_fused(ops, points):
            # Encoding (unless known), density and colour networks block by
            # block.
            out, raw = self._grid_field(points, self.colour_input(ops, directions, appearance),
                                        known)
            return TruncExp.apply(out[:, 0]), serial_elementwise(torch.sigmoid, raw)
        sigma, geometry = self.density(ops, points, known)
        return sigma, self.colour(ops, geometry, directions, appearance)


# -------------------------------------------------------------- the engines

class LumivoxGridOps:
    """The steps as lumivox_autograd operators."""
    name = "lumivox"

    def __init__(self):
        import lumivox_autograd as la

        self.la = la
        self.hash_grid_encoding = la.hash_grid_encoding
        self.sh_encoding = la.sh_encoding
        self.composite_packed = la.composite_packed
        self.rendering_loss = la.rendering_loss

    def mlp(self, a, b, weights, last_relu):
        return self.la.mlp_network(a, b, weights, last_relu=last_relu)

    def march_rays(self, origins, directions, near, far, occupancy, aabb, step, jitter, seed, offset,
                   cone_angle=0.0, groups=1, pyramid=None):
        return self.la.march_rays(origins, directions, near, far, occupancy, aabb, step,
                                  jitter=jitter, seed=seed, offset=offset, cone_angle=cone_angle,
                                  groups=groups, pyramid=pyramid)

    def pyramid(self, occupancy):
        """march_rays_pyramid of `occupancy`, kept on the tensor until its
        version changes (any in-place change through it or a view of it), so
        that a grid updated every few steps is summed once per update."""
        if occupancy.is_inference():  # no version counter: built for this call
            return self.la.march_rays_pyramid(occupancy)
        cached = getattr(occupancy, "_lumivox_pyramid", None)
        if cached is None or cached[0] != occupancy._version:
            cached = (occupancy._version, self.la.march_rays_pyramid(occupancy))
            occupancy._lumivox_pyramid = cached
        return cached[1]

    def terminate(self, densities, t_starts, t_ends, ray_offsets, threshold):
        return self.la.visible_samples(densities, t_starts, t_ends, ray_offsets, threshold)[:3]

    def visible(self, densities, t_starts, t_ends, ray_offsets, threshold):
        """terminate's samples and their indices [K] in the input."""
        return self.la.visible_samples(densities, t_starts, t_ends, ray_offsets, threshold)


class TorchGridOps:
    """The same steps in plain PyTorch."""
    name = "torch"
    corners = torch.tensor([[b & 1, (b >> 1) & 1, (b >> 2) & 1] for b in range(8)])  # [8, 3]

    @staticmethod
    def hash_grid_encoding(points, table, base_resolution, per_level_scale):
        """Every level at once: cell and fraction per level, the 8 corners'
        entries (dense index or spatial hash), trilinear weights, one gather."""
        L, T, F = table.shape
        n = points.shape[0]
        res = [math.floor(base_resolution * per_level_scale ** l) for l in range(L)]
        R = torch.tensor(res, dtype=torch.float32, device=points.device)[:, None]  # [L, 1]
        p = points.clamp(0, 1)[:, None, :] * R                                   # [n, L, 3]
        c = torch.minimum(torch.floor(p), R - 1)
        f = p - c
        corners = TorchGridOps.corners.to(points.device)
        v = c.long()[:, :, None, :] + corners                                   # [n, L, 8, 3]
        side = torch.tensor(res, device=points.device)[:, None] + 1              # [L, 1]
        dense = (side ** 3 <= T)[:, 0]
        index_dense = v[..., 0] + side * (v[..., 1] + side * v[..., 2])
        hashed = (v[..., 0] ^ (v[..., 1] * 2654435761) ^ (v[..., 2] * 805459861)) & 0xFFFFFFFF
        index = torch.where(dense[:, None], index_dense, hashed % T)
        index = index + torch.arange(L, device=points.device)[:, None] * T        # rows of [L*T, F]
        w = torch.where(corners.bool(), f[:, :, None, :], 1 - f[:, :, None, :])
        weight = (w[..., 0] * w[..., 1]) * w[..., 2]                             # [n, L, 8]
        feats = table.reshape(L * T, F)[index]                                   # [n, L, 8, F]
        return (weight[..., None] * feats).sum(2).reshape(n, L * F)

    @staticmethod
    def sh_encoding(d, degree):
        """The real spherical harmonics of bands 0 ... 3 (Condon-Shortley
        phase), in lumivox's order and with its polynomials for unit vectors."""
        assert degree == 4
        x, y, z = d.unbind(1)
        xy, xz, yz = x * y, x * z, y * z
        x2, y2, z2 = x * x, y * y, z * z
        return torch.stack([
            torch.full_like(x, 0.28209479177387814),
            -0.48860251190291987 * y, 0.48860251190291987 * z, -0.48860251190291987 * x,
            1.0925484305920792 * xy, -1.0925484305920792 * yz,
            0.94617469575755997 * z2 - 0.31539156525251999, -1.0925484305920792 * xz,
            0.54627421529603959 * (x2 - y2),
            0.59004358992664352 * y * (y2 - 3.0 * x2), 2.8906114426405538 * xy * z,
            0.45704579946446572 * y * (1.0 - 5.0 * z2), 0.3731763325901154 * z * (5.0 * z2 - 3.0),
            0.45704579946446572 * x * (1.0 - 5.0 * z2), 1.4453057213202769 * z * (x2 - y2),
            0.59004358992664352 * x * (3.0 * y2 - x2)], 1)

    @staticmethod
    def mlp(a, b, weights, last_relu):
        x = torch.cat([a, b], 1)
        for j, w in enumerate(weights):
            x = x @ w
            if j < len(weights) - 1 or last_relu:
                x = torch.relu(x)
        return x

    @staticmethod
    def march_rays(origins, directions, near, far, occupancy, aabb, step, jitter, seed, offset,
                   cone_angle=0.0):
        """Every step of every ray as one [N, K] tensor, a grid lookup at the
        midpoints, a mask, and cumsum for the offsets (one grid, fixed steps:
        objects only)."""
        if occupancy.dim() != 3 or cone_angle:
            raise ValueError("the torch engine marches objects only (one grid, fixed steps); "
                             "use the lumivox engine for an unbounded scene")
        n = origins.shape[0]
        if n == 0:
            return (origins.new_zeros(1, dtype=torch.int64), origins.new_zeros(0),
                    origins.new_zeros(0))
        K = max(int(math.ceil(float((far - near).max()) / step)), 0)
        if jitter:
            gen = torch.Generator().manual_seed(seed * 1_000_003 + offset)
            u = 1.0 - torch.rand(n, generator=gen).to(origins.device)   # in (0, 1]
        else:
            u = origins.new_zeros(n)
        t0 = near[:, None] + (torch.arange(K, device=origins.device) + u[:, None]) * step  # [N, K]
        t1 = torch.minimum(t0 + step, far[:, None])
        mid = 0.5 * t0 + 0.5 * t1
        p = origins[:, None, :] + mid[..., None] * directions[:, None, :]
        lo, hi = aabb[:3], aabb[3:]
        res = torch.tensor(occupancy.shape, device=origins.device)
        inside = ((p >= lo) & (p <= hi)).all(-1)
        cell = torch.minimum(((p - lo) * (res.float() / (hi - lo))).floor().long().clamp_min(0),
                             res - 1)
        occupied = occupancy[cell[..., 0], cell[..., 1], cell[..., 2]]
        keep = (t0 < far[:, None]) & inside & occupied
        offsets = torch.cat([keep.new_zeros(1, dtype=torch.int64), keep.sum(1).cumsum(0)])
        return offsets, t0[keep], t1[keep]

    @staticmethod
    def _segments(ray_offsets, total):
        """The ray of each of the `total` samples (ray_offsets[-1], known
        from a shape, so the device's result size is not read back)."""
        counts = ray_offsets[1:] - ray_offsets[:-1]
        return torch.repeat_interleave(torch.arange(counts.numel(), device=ray_offsets.device),
                                       counts, output_size=total)

    @staticmethod
    def _transmittance(densities, t_starts, t_ends, ray_offsets):
        """Alpha and the transmittance in front of each sample (exclusive
        product of (1 - alpha) + 1e-10 along its ray), as a segment sum of
        logarithms in float64."""
        alpha = 1.0 - torch.exp(-(densities * (t_ends - t_starts)))
        log_keep = torch.log((1.0 - alpha) + 1e-10).double()
        before = torch.cumsum(log_keep, 0) - log_keep                 # exclusive, all rays
        if before.numel() == 0:  # no ray has a sample (all miss the box): nothing to index
            start = before.new_zeros(ray_offsets.numel() - 1)
        else:
            start = before[ray_offsets[:-1].clamp_max(before.numel() - 1)]
        ray = TorchGridOps._segments(ray_offsets, densities.numel())
        return alpha, torch.exp(before - start[ray]).float(), ray

    @staticmethod
    def composite_packed(densities, colors, t_starts, t_ends, ray_offsets):
        n = ray_offsets.numel() - 1
        alpha, trans, ray = TorchGridOps._transmittance(densities, t_starts, t_ends, ray_offsets)
        weights = trans * alpha
        colour = densities.new_zeros(n, 3).index_add_(0, ray, weights[:, None] * colors)
        opacity = densities.new_zeros(n).index_add_(0, ray, weights)
        depth = densities.new_zeros(n).index_add_(0, ray, weights * (0.5 * t_starts + 0.5 * t_ends))
        return colour, opacity, depth, weights

    @staticmethod
    def terminate(densities, t_starts, t_ends, ray_offsets, threshold):
        return TorchGridOps.visible(densities, t_starts, t_ends, ray_offsets, threshold)[:3]

    @staticmethod
    def visible(densities, t_starts, t_ends, ray_offsets, threshold):
        _, trans, ray = TorchGridOps._transmittance(densities, t_starts, t_ends, ray_offsets)
        keep = trans >= threshold
        counts = ray_offsets.new_zeros(ray_offsets.numel() - 1).index_add_(0, ray, keep.long())
        offsets = torch.cat([ray_offsets.new_zeros(1), counts.cumsum(0)])
        return offsets, t_starts[keep], t_ends[keep], keep.nonzero().squeeze(1)

    @staticmethod
    def rendering_loss(rendered, target):
        return ((rendered - target) ** 2).mean().reshape(1)


ENGINES = {"lumivox": LumivoxGridOps, "torch": TorchGridOps}


def make_ops(engine):
    return ENGINES[engine]()


# ------------------------------------------------------------ rendering

def field_constant(field, key, device, make=None):
    """field.config[key] (or `make(field.config)`) as a tensor on `device`,
    copied there once per field and device (a copy from the host waits for
    the device)."""
    cache = field.__dict__.setdefault("_device_constants", {})
    if (key, device) not in cache:
        value = make(field.config) if make else torch.tensor(field.config[key])
        cache[key, device] = value.to(device)
    return cache[key, device]


def clip_to_box(origins, directions, aabb, near, far):
    """Per ray, the part of [near, far] inside the box (near = far where it
    misses), float32 [N] each."""
    lo, hi = aabb[:3], aabb[3:]
    inv = 1.0 / torch.where(directions == 0, torch.full_like(directions, 1e-20), directions)
    t1, t2 = (lo - origins) * inv, (hi - origins) * inv
    enter = torch.minimum(t1, t2).amax(1).clamp_min(near)
    leave = torch.maximum(t1, t2).amin(1).clamp_max(far)
    return enter, torch.maximum(enter, leave)


def sample_points(field, origins, directions, t_starts, t_ends, ray_offsets):
    """Unit-cube points at the samples' midpoints and their rays' directions."""
    ray = TorchGridOps._segments(ray_offsets, t_starts.numel())
    directions = directions.index_select(0, ray)
    return unit_points(field, origins.index_select(0, ray), directions, t_starts, t_ends), directions


def unit_points(field, origins, directions, t_starts, t_ends):
    """Unit-cube points at the midpoints of samples [M] on rays [M, 3]."""
    mid = 0.5 * t_starts + 0.5 * t_ends
    points = origins + mid[:, None] * directions
    return contract_points(field.config, points, field_constant(field, "aabb", origins.device))


def march(field, ops, occupancy, origins, directions, near, far, jitter=False, seed=0, offset=0,
          groups=1):
    """The samples the field is trained or rendered on: marched through the
    occupied cells, then those behind the point where a gradient-free pass
    sees the transmittance fall below TERMINATE_BELOW dropped.  The rays go
    in `groups` equal runs, run g marched with offset `offset + g` (so that
    processes that split the runs draw what one process draws); the lumivox
    engine marches them in one call (one read of the sample count a step),
    with the grid's coarse levels built once per change of the grid."""
    aabb = field_constant(field, "aabb", origins.device)
    step = step_size(field.config)
    n = origins.shape[0]
    box = field_constant(field, "march_box", origins.device, march_box)
    near, far = clip_to_box(origins, directions, box, near, far)
    if ops.name == "lumivox":
        offsets, t0, t1 = ops.march_rays(origins, directions, near, far, occupancy, aabb, step,
                                         jitter, seed, offset, cone_angle(field.config),
                                         groups=groups, pyramid=ops.pyramid(occupancy))
        return _terminate(field, ops, origins, directions, offsets, t0, t1)
    base = 0
    size = n // groups if groups > 1 else n
    offsets_all, starts_all, ends_all = [origins.new_zeros(1, dtype=torch.int64)], [], []
    for g in range(groups):
        sl = slice(g * size, n if g == groups - 1 else (g + 1) * size)
        offsets, t0, t1 = ops.march_rays(origins[sl], directions[sl], near[sl], far[sl], occupancy,
                                         aabb, step, jitter, seed, offset + g,
                                         cone_angle(field.config))
        offsets_all.append(offsets[1:] + base)
        starts_all.append(t0)
        ends_all.append(t1)
        base = offsets_all[-1][-1:]  # on the device: the host does not wait for it
    offsets, t0, t1 = torch.cat(offsets_all), torch.cat(starts_all), torch.cat(ends_all)
    return _terminate(field, ops, origins, directions, offsets, t0, t1)


def _terminate(field, ops, origins, directions, offsets, t0, t1):
    """march's marched samples, those behind early termination dropped."""
    with torch.no_grad():
        points, _ = sample_points(field, origins, directions, t0, t1, offsets)
        if ops.name != "lumivox":
            sigma, _ = field.density(ops, points)
            return Samples(ops.terminate(sigma, t0, t1, offsets, TERMINATE_BELOW))
        # The lumivox engine keeps this pass's encoding and density layers:
        # the pass on the samples kept reuses their rows.
        sigma, known = field.density_known(points)
        offsets, t0, t1, kept = ops.la.visible_samples(sigma, t0, t1, offsets, TERMINATE_BELOW)
        return Samples((offsets, t0, t1), known.select(kept))


class Samples(tuple):
    """(ray_offsets, t_starts, t_ends) of packed samples, and in `known` the
    gradient-free density pass at them (lumivox engine) or None."""

    def __new__(cls, samples, known=None):
        self = super().__new__(cls, samples)
        self.known = known
        return self


def render_rays(model, field, ops, origins, directions, samples, views=None):
    """Colour [N, 3] of rays over their packed samples; `model` runs the
    field (e.g. the DistributedDataParallel around `field`); `views` [N]:
    each ray's training photo (per-photo appearance), or None."""
    offsets, t0, t1 = samples
    points, dirs = sample_points(field, origins, directions, t0, t1, offsets)
    kw = {}
    if views is not None:
        kw["views"] = views.index_select(0, TorchGridOps._segments(offsets, t0.numel()))
    sigma, rgb = model(ops, points, dirs, known=getattr(samples, "known", None), **kw)
    colour, opacity, _, _ = ops.composite_packed(sigma, rgb, t0, t1, offsets)
    background = field_constant(field, "background", colour.device)
    return colour + (1.0 - opacity)[:, None] * background


def train_step(model, field, ops, optimiser, occupancy, origins, directions, colours, near, far,
               seed=0, offset=0, groups=1, views=None, poses=None):
    """One step: march, render, the loss, its gradient and Adam's update.
    `views` [N]: each ray's training photo (per-photo appearance, pose
    refinement); `poses`: a pose correction (lumivox_app/training/refine.py)
    moving the rays, with gradient, before they are marched and rendered.
    Returns the loss [1] and the number of samples trained on."""
    if poses is not None:
        origins, directions = poses(origins, directions, views)
    samples = march(field, ops, occupancy, origins.detach(), directions.detach(), near, far,
                    jitter=True, seed=seed, offset=offset, groups=groups)
    if poses is not None:  # the points need the encoding's gradient: a fresh pass
        samples = Samples(tuple(samples))
    colour = render_rays(model, field, ops, origins, directions, samples, views)
    loss = ops.rendering_loss(colour, colours)
    optimiser.zero_grad(set_to_none=True)
    loss.backward()
    optimiser.step()
    return loss.detach(), int(samples[1].numel())


def front_pass(field, ops, points, t_starts, t_ends, ray_offsets, threshold=TERMINATE_BELOW,
               first=4):
    """The density part of the field on packed samples, front to back in
    rounds, only where light still reaches (see front_densities): density [M]
    of every sample (0 where not evaluated), and the geometry features [E,
    geo] of the E samples evaluated with `rows` [M], each sample's row in them
    (-1 for the samples not evaluated).  Keeping the features
    of the evaluated samples only spares zeroing and scattering M rows of
    them, most of which lie behind opaque surfaces."""
    m = t_starts.shape[0]
    counts = ray_offsets[1:] - ray_offsets[:-1]
    sigma = t_starts.new_zeros(m)
    rows = torch.full((m,), -1, dtype=torch.int64, device=t_starts.device)
    features = []
    optical = t_starts.new_zeros(counts.numel(), dtype=torch.float64)  # -log transmittance so far
    limit = 1.0 - math.log(threshold)
    rays = (counts > 0).nonzero().squeeze(1)
    done, size, evaluated = 0, first, 0
    while rays.numel():
        take = (counts[rays] - done).clamp(max=size)
        k = int(take.sum())
        # The round's samples, ray by ray: sample j is j shifted by where its
        # ray's part starts among the packed samples less where it starts
        # in the round.
        shift = ray_offsets.index_select(0, rays) + done - (take.cumsum(0) - take)
        index = torch.arange(k, device=rays.device) + torch.repeat_interleave(shift, take,
                                                                              output_size=k)
        ray = torch.repeat_interleave(rays, take, output_size=k)
        s, g = field.density(ops, points(index, ray) if callable(points) else
                             points.index_select(0, index))
        sigma.index_copy_(0, index, s)
        rows.index_copy_(0, index, torch.arange(evaluated, evaluated + k, device=rays.device))
        features.append(g)
        evaluated += k
        alpha = 1.0 - torch.exp(-(s * (t_ends.index_select(0, index) - t_starts.index_select(0, index))))
        optical.index_add_(0, ray, -torch.log((1.0 - alpha) + 1e-10).double())
        done += size
        size *= 2
        rays = rays[(counts[rays] > done) & ~(optical[rays] >= limit)]  # NaN: evaluate on
    geometry = (torch.cat(features) if features else
                t_starts.new_zeros(0, field.config["geometry_features"]))
    return sigma, geometry, rows


def front_densities(field, ops, points, t_starts, t_ends, ray_offsets, threshold=TERMINATE_BELOW,
                    first=4):
    """Density [M] and geometry features [M, geo] of packed samples at unit-cube
    `points` [M, 3] (or a function of sample indices [K] and their rays [K]
    giving theirs, so that only the samples evaluated are placed), computed
    front to back in rounds (the first `first` samples of every ray, then
    twice as many of each ray light still reaches, ...), so that the samples
    behind where a ray turns opaque are never evaluated: they get density 0
    and features 0.  Rounds starting at 4 samples evaluate a third fewer
    samples than at 16 in the viewer's moving frames (a trained field's
    rays turn opaque within a few samples), for a few more rounds.  A ray stops being evaluated once its transmittance
    (the arithmetic of the early-termination pass, in float64) is under
    `threshold` / e: a margin far above float32 rounding, so that the
    early-termination pass on these densities keeps exactly the samples it
    keeps on the densities of every sample, and every kept sample has been
    evaluated."""
    sigma, features, rows = front_pass(field, ops, points, t_starts, t_ends, ray_offsets,
                                       threshold, first)
    geometry = features.new_zeros(t_starts.shape[0], features.shape[1])
    evaluated = (rows >= 0).nonzero().squeeze(1)
    geometry.index_copy_(0, evaluated, features.index_select(0, rows.index_select(0, evaluated)))
    return sigma, geometry


def render_visible(field, ops, occupancy, origins, directions, near, far, extras=False,
                   appearance=None, threshold=TERMINATE_BELOW):
    """Colour [N, 3] of rays (near, far [N]), unjittered, without gradient
    (`extras`: and their opacity [N] and depth [N], the weighted sum of the
    samples' midpoints, not divided by the opacity):
    the samples `march` gives and the colour `render_rays` gives them, with
    the density part of the field run once per sample, front to back (see
    front_densities), and the colour network only on the samples kept
    (`appearance`: the vector [dim] of per-photo appearance, None the mean).
    `threshold`: the transmittance behind which a ray's samples are dropped
    (TERMINATE_BELOW as in training; VIEW_TERMINATE_BELOW for frames only
    shown, which then differ by at most `threshold` per channel)."""
    aabb = field_constant(field, "aabb", origins.device)
    box = field_constant(field, "march_box", origins.device, march_box)
    near, far = clip_to_box(origins, directions, box, near, far)
    # The lumivox engine reuses the grid's coarse levels from chunk to chunk.
    levels = {"pyramid": ops.pyramid(occupancy)} if ops.name == "lumivox" else {}
    offsets, t0, t1 = ops.march_rays(origins, directions, near, far, occupancy, aabb,
                                     step_size(field.config), False, 0, 0,
                                     cone_angle(field.config), **levels)

    def points(index, ray):  # only the samples evaluated are placed
        return unit_points(field, origins.index_select(0, ray), directions.index_select(0, ray),
                           t0.index_select(0, index), t1.index_select(0, index))

    sigma, features, rows = front_pass(field, ops, points, t0, t1, offsets, threshold)
    kept_offsets, k0, k1, kept = ops.visible(sigma, t0, t1, offsets, threshold)
    dirs = directions.index_select(0, TorchGridOps._segments(kept_offsets, k0.numel()))
    # Every kept sample was evaluated (front_densities): its row is defined.
    geometry = features.index_select(0, rows.index_select(0, kept))
    rgb = field.colour(ops, geometry, dirs, appearance)
    colour, opacity, depth, _ = ops.composite_packed(sigma.index_select(0, kept), rgb, k0, k1,
                                                     kept_offsets)
    background = field_constant(field, "background", origins.device)
    colour = colour + (1.0 - opacity)[:, None] * background
    return (colour, opacity, depth) if extras else colour


def render(field, ops, occupancy, origins, directions, near, far, chunk=32768, extras=False,
           appearance=None, threshold=TERMINATE_BELOW):
    """Colour [P, 3] of every ray, unjittered, without gradient, in chunks
    (`occupancy` an OccupancyGrid).  Chunks of 32,768 rays rendered a
    256 x 256 view 3 % faster than chunks of 8,192 (fewer and fuller
    rounds), for about 50 MB of samples at a time.  `extras`: [P, 5], the
    colour, opacity and depth (render_visible); `threshold` as there."""
    out = []
    with torch.no_grad():
        for start in range(0, origins.shape[0], chunk):
            o, d = origins[start:start + chunk], directions[start:start + chunk]
            n = o.shape[0]
            part = render_visible(field, ops, occupancy.occupancy, o, d,
                                  torch.full((n,), float(near)), torch.full((n,), float(far)),
                                  extras, appearance, threshold)
            out.append(torch.cat([part[0], part[1][:, None], part[2][:, None]], 1)
                       if extras else part)
    return torch.cat(out) if out else torch.zeros(0, 5 if extras else 3)


def occupancy_grid(config, seed=0):
    """The field's occupancy grid (lumivox_autograd.OccupancyGrid, plain
    PyTorch, shared by both engines): every 16 steps the density at one
    random point in each cell (all cells for the first 256 steps, a random
    quarter after), the maximum of that and the cell's value decayed by
    0.95, and a cell occupied where this exceeds the threshold or the
    grid's mean, whichever is lower.  The threshold is 0.01 until step
    `occupancy_strict_from` (128), then that of one marching step stopping
    `occupancy_opacity` (1 %) of the light, 0.74 for the detailed scene's
    box (update_occupancy).  The strict threshold from the start drops
    cells the field has not learnt yet, which rays then never sample (on
    the detailed scene the loss after 150 steps was half as high again);
    0.01 throughout keeps every cell of the box occupied, since the field
    leaves a faint haze everywhere, and rays march about 110 samples each.
    Runs of 700 steps at a constant learning rate on the detailed scene,
    held-out PSNR mean: 0.01 throughout 26.9 dB (680 rays a step at the
    end); switching at step 256, 28.6 dB (about 17 samples a ray at the
    end, 3,700 rays a step); at step 128, 28.9 dB; at 256 with 3 % of the
    light, 28.9 dB."""
    import lumivox_autograd as la

    if not unbounded(config):
        return la.OccupancyGrid(config["aabb"], resolution=config["occupancy_resolution"],
                                threshold=config["occupancy_threshold"], seed=seed)
    # An unbounded scene's grids hold `cascades` times the cells: every
    # update visits a random quarter of them from the start (visiting them
    # all cost 11 s an update on the scene with a background, 6 grids of 64^3,
    # against 2.9 s for a quarter).
    return la.OccupancyGrid(config["aabb"], resolution=config["occupancy_resolution"],
                            threshold=config["occupancy_threshold"], seed=seed,
                            cascades=config["cascades"], warmup_steps=0)


def update_occupancy(occupancy, field, ops, step):
    """Refresh the grid from the field's density; not at step 0, where the
    field is still its random start.  From step `occupancy_strict_from` on,
    a cell stays occupied only where one marching step through it would
    stop at least `occupancy_opacity` of the light (density above
    -log(1 - opacity) / step, or the grid's mean if lower)."""
    if step == 0:
        return
    config = field.config
    if config.get("occupancy_opacity", 0) > 0 and step >= config["occupancy_strict_from"]:
        occupancy.threshold = -math.log1p(-config["occupancy_opacity"]) / step_size(config)
        if unbounded(config):  # per grid, at the step a ray takes across it
            occupancy.threshold = [occupancy.threshold * step_size(config) / s
                                   for s in grid_steps(config)]
    occupancy.update(lambda p: field.density(ops, contract_points(config, p))[0], step)


def grid_steps(config):
    """Per occupancy grid of an unbounded scene, about the step a ray takes
    in it: dt at half the distance across grid l's box (grid 0: the
    shortest step)."""
    lo, hi = torch.tensor(config["aabb"][:3]), torch.tensor(config["aabb"][3:])
    half = float((hi - lo).norm()) / 2
    step = step_size(config)
    return [step] + [max(step, config["cone_angle"] * half * 2.0 ** (g - 1))
                     for g in range(1, config["cascades"])]
