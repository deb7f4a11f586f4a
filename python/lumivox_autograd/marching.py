"""Empty-space skipping: an occupancy grid over a box (or cascades of them over
the box grown 2, 4, ... times), ray marching that keeps only the samples in
occupied cells, compositing and early termination
on the resulting packed samples.

Samples are packed ray after ray: ray r owns samples
``ray_offsets[r] ... ray_offsets[r + 1] - 1`` of the flat ``[M]`` tensors,
in increasing depth.  ``march_rays`` and ``visible_samples`` are not
differentiable; ``composite_packed`` is differentiable in densities and
colours.
"""
import math

import torch

from ._registration import check_int, check_same_device, first_derivative_only, not_differentiable


def march_rays(origins, directions, near, far, occupancy, aabb, step_size, jitter=False, seed=0,
               offset=0, cone_angle=0.0, max_step_size=None, groups=1, pyramid=None):
    """(ray_offsets [N + 1] int64, t_starts [M], t_ends [M]): the samples of
    each ray that fall in occupied cells, packed ray after ray.

    origins, directions [N, 3], near <= far [N] (float32, finite);
    ``occupancy`` a bool grid [Rx, Ry, Rz] over the box ``aabb`` = (x0, y0,
    z0, x1, y1, z1) (a float32 tensor of 6 values, x0 < x1 and so on), or a
    stack of L <= 16 such grids [L, Rx, Ry, Rz], grid l over the box grown
    2^l times about its centre (cascades, for scenes that reach beyond the
    box).  The step at depth t is dt(t) = min(max(t * cone_angle,
    step_size), max_step_size) (``max_step_size`` None: no bound), so
    ``cone_angle`` 0 (the default) marches at the fixed ``step_size`` and a
    positive one (at least 2^-20) makes far samples cost a few a ray.  In
    float32 operations, each rounded, for ray r:

    - u = 0, or with ``jitter`` one draw in (0, 1] per ray from its Philox
      stream (the first draw of ``stratified_depths``' stream for the same
      seed, offset and ray);
    - starts t_k, in up to three phases, from the one near falls in: while
      t * cone_angle < step_size, t_k = near + (float(k) + u) * step_size;
      then, from the first such start t_b past it (near + u * (near *
      cone_angle) for a ray starting there), t_{b+j} = float(t_b * G_j) with
      G_j = (1 + cone_angle)^j in float64, the product of the squarings
      P_i = (1 + cone_angle)^(2^i) over the bits i of j, lowest first; then,
      from the first start t_a with t * cone_angle >= max_step_size,
      t_{a+j} = t_a + float(j) * max_step_size (near + (float(j) + u) *
      max_step_size for a ray starting there);
    - sample k is the interval [t_k, e_k], e_k = min(t_k + dt(t_k), far),
      for every k with t_k < far;
    - its midpoint m = 0.5 * t_k + 0.5 * e_k gives the point p = o + m * d
      and x = (p - lo) * (float(R) / (hi - lo)) per axis; grid 0 holds p
      when lo <= p <= hi on every axis, its cell min(max(floor(x), 0), R -
      1); grid l >= 1 holds p when -w_l <= x <= R + w_l on every axis, w_l =
      float32(R (2^l - 1) / 2), its cell min(max(floor((x + w_l) * 2^-l),
      0), R - 1);
    - the sample is kept if the largest box holds p and its cell in the
      finest grid holding it is occupied.

    Empty cells are skipped without visiting their samples, in every grid.
    ``offset`` must lie in 0 ... 2^32 - 1.

    ``groups`` G > 1 marches the rays as G runs in one call: run g holds
    rays g * (N // G) ... (g + 1) * (N // G) - 1 (the last run also the N %
    G rays left over; all rays when N < G) and draws its jitter with
    ``offset + g``, so the samples are those of one call per run with offset
    ``offset + g``, concatenated (offset + G - 1 must stay below 2^32).  One
    call reads the sample count back once instead of once per run.

    ``pyramid``: ``march_rays_pyramid(occupancy)``, the coarse levels the
    walk jumps empty space with, built once per grid and passed to every
    call while ``occupancy`` is unchanged (None: built in the call, a launch
    per level).  Given for a grid that has changed since, it marches with
    stale jumps: rebuild it whenever the grid changes (``OccupancyGrid``'s
    ``pyramid`` does).

    On a GPU the inputs' values (finite, near <= far, the box) are checked
    by the kernel that reads them: a wrong value stops it with a device-side
    assert naming ``march_rays`` and the rule, reported by the next wait.
    The host backend refuses them with the same words as a ValueError.
    """
    check_int(seed, "march_rays", "seed")
    check_int(offset, "march_rays", "offset")
    check_int(groups, "march_rays", "groups")
    return torch.ops.lumivox.march_rays(
        origins, directions, near, far, occupancy, aabb, float(step_size), bool(jitter), seed,
        offset, float(cone_angle), None if max_step_size is None else float(max_step_size),
        groups, pyramid)


def march_rays_pyramid(occupancy):
    """The coarse levels of ``occupancy``'s grids (a bool grid [Rx, Ry, Rz] or
    stack [L, Rx, Ry, Rz], as ``march_rays`` takes it): level l's cell the OR
    of the 2^l x 2^l x 2^l cells below it, halving until one cell, packed in
    one uint8 tensor.  ``march_rays(..., pyramid=...)`` uses it to cross
    empty blocks in one jump without building it on every call."""
    return torch.ops.lumivox.march_rays_pyramid(occupancy)


def _pyramid_bytes(shape):
    """The size of march_rays_pyramid's result for an occupancy shape."""
    grids = shape[0] if len(shape) == 4 else 1
    dims, total = list(shape[-3:]), 0
    while dims != [1, 1, 1]:
        dims = [d // 2 + d % 2 for d in dims]
        total += grids * dims[0] * dims[1] * dims[2]
    return max(total, 1)


def composite_packed(densities, colors, t_starts, t_ends, ray_offsets):
    """(colour [N, 3], opacity [N], depth [N], weights [M]) of front-to-back
    compositing of each ray's packed samples, with the arithmetic of
    ``composite``: delta = t_end - t_start, depth at the interval midpoints
    0.5 * t_start + 0.5 * t_end.  densities [M], colors [M, 3].  A ray
    without samples gets zeros.  Differentiable in densities and colors.
    """
    return torch.ops.lumivox.composite_packed(densities, colors, t_starts, t_ends, ray_offsets)


def visible_samples(densities, t_starts, t_ends, ray_offsets, threshold=1e-4):
    """(ray_offsets [N + 1], t_starts [K], t_ends [K], indices [K] int64): the
    samples light still reaches, packed again.

    Sample j of a ray is kept while the transmittance in front of it, T_j
    (composite_packed's arithmetic on ``densities``), is at least
    ``threshold`` in [0, 1]; T never grows, so each ray keeps a leading run.
    ``indices`` are the kept samples' positions in the input, for gathering
    anything else per sample.  Call it on densities computed without
    gradients, then evaluate the network with gradients on the kept samples.
    """
    return torch.ops.lumivox.visible_samples(densities, t_starts, t_ends, ray_offsets,
                                             float(threshold))


class OccupancyGrid:
    """A bool occupancy grid [R, R, R] over the box ``aabb`` (6 values), kept
    from a float grid of densities; with ``cascades`` L > 1, a stack of L
    grids [L, R, R, R], grid l over the box grown 2^l times about its centre
    (``march_rays``' cascades), each cell of every grid drawn alike and the
    threshold and mean taken per grid (``threshold`` a number or one per
    grid).

    Every cell starts occupied.  ``update(density_fn, step)`` refreshes the
    grid every ``update_every`` steps: each chosen cell gets the density at
    one uniform random point inside it; the density grid decays by
    ``decay`` and keeps the maximum of the decayed value and the new one; a
    cell is occupied when its density exceeds min(``threshold``, the grid's
    mean).  Updates before step ``warmup_steps`` visit every cell, later ones a
    random ``fraction`` of them; without a warm-up (``warmup_steps`` 0) the
    cells start with density NaN, unknown, until an update draws them.  A NaN density makes its cell occupied (its
    stored density NaN, left out of the mean) until a later update draws a
    number there.  Random draws come from the caller's
    ``generator`` (or one seeded with ``seed``) on the grid's device, so
    training stays reproducible; ``state_dict`` holds the grids and the
    generator's state.
    """

    def __init__(self, aabb, resolution=128, threshold=0.01, decay=0.95, update_every=16,
                 warmup_steps=256, fraction=0.25, seed=0, generator=None, device=None,
                 cascades=1):
        res = (resolution,) * 3 if isinstance(resolution, int) else tuple(resolution)
        if len(res) != 3 or min(res) < 1:
            raise ValueError(f"OccupancyGrid: resolution must be a positive int or three, "
                             f"got {resolution}")
        if isinstance(cascades, bool) or not hasattr(cascades, "__index__") or \
                not 1 <= cascades <= 16:
            raise ValueError(f"OccupancyGrid: cascades must be an int in 1 ... 16, got {cascades!r}")
        aabb = torch.as_tensor(aabb, dtype=torch.float32, device=device).reshape(-1)
        if aabb.numel() != 6 or not bool((aabb[:3] < aabb[3:]).all()) or \
                not bool(aabb.isfinite().all()):
            raise ValueError("OccupancyGrid: aabb must be (x0, y0, z0, x1, y1, z1), finite, with "
                             f"x0 < x1, y0 < y1, z0 < z1, got {aabb.tolist()}")
        if not 0.0 < fraction <= 1.0:
            raise ValueError(f"OccupancyGrid: fraction must lie in (0, 1], got {fraction}")
        thresholds = list(threshold) if isinstance(threshold, (list, tuple)) else [threshold]
        if len(thresholds) not in (1, cascades) or \
                not all(math.isfinite(v) for v in thresholds):
            raise ValueError(f"OccupancyGrid: threshold must be a finite number (or one per "
                             f"grid), got {threshold}")
        if not 0.0 <= decay <= 1.0:
            raise ValueError(f"OccupancyGrid: decay must lie in [0, 1], got {decay}")
        for name, value, least in (("update_every", update_every, 1),
                                   ("warmup_steps", warmup_steps, 0)):
            if isinstance(value, bool) or not hasattr(value, "__index__") or value < least:
                raise ValueError(f"OccupancyGrid: {name} must be an int of at least {least}, "
                                 f"got {value!r}")
        self.aabb = aabb
        self.cascades = int(cascades)
        # The grids' shape: [R, R, R] for one grid, as march_rays takes it.
        self.resolution = res if cascades == 1 else (int(cascades),) + res
        self.threshold = [float(v) for v in thresholds] if len(thresholds) > 1 else \
            float(thresholds[0])
        self.decay = float(decay)
        self.update_every = int(update_every)
        self.warmup_steps = int(warmup_steps)
        self.fraction = float(fraction)
        self.generator = generator if generator is not None else \
            torch.Generator(device=aabb.device).manual_seed(seed)
        # Without a warmup the first update draws only a `fraction` of the
        # cells: the others start unknown (NaN), so they stay occupied and
        # out of the mean until an update draws them, rather than being
        # emptied by a density nobody measured.
        self.density = torch.full(self.resolution, math.nan if self.warmup_steps == 0 else 0.0,
                                  device=aabb.device)
        self.occupancy = torch.ones(self.resolution, dtype=torch.bool, device=aabb.device)

    @torch.no_grad()
    def update(self, density_fn, step, chunk=1 << 16):
        """Refreshes the grids at multiples of ``update_every``; ``density_fn``
        maps points [P, 3] to densities [P] (or [P, 1]).  Returns whether it
        ran."""
        if step % self.update_every != 0:
            return False
        cells = self.density.numel()
        device = self.density.device
        if step < self.warmup_steps:
            index = torch.arange(cells, device=device)
        else:
            count = max(1, int(cells * self.fraction))
            index = torch.randperm(cells, generator=self.generator, device=device)[:count]
        rx, ry, rz = self.resolution[-3:]
        grid = index // (rx * ry * rz)
        within = index % (rx * ry * rz)
        cell = torch.stack((within // (ry * rz), (within // rz) % ry, within % rz), dim=1)
        jitter = torch.rand(index.shape[0], 3, generator=self.generator, device=device)
        lo, hi = self.aabb[:3], self.aabb[3:]
        size = torch.tensor(self.resolution[-3:], dtype=torch.float32, device=device)
        if self.cascades > 1:  # grid g's box: the box grown 2^g times about its centre
            grow = torch.ldexp(torch.ones_like(grid, dtype=torch.float32), grid)[:, None]
            centre, half = (lo + hi) / 2, (hi - lo) / 2
            lo, hi = centre - half * grow, centre + half * grow
        points = lo + (cell.float() + jitter) / size * (hi - lo)
        fresh = torch.cat([density_fn(p).reshape(-1).float() for p in points.split(chunk)])
        density = self.density.reshape(-1) * self.decay
        # fmax: a number drawn now replaces a NaN left by an earlier draw.
        density[index] = torch.where(fresh.isnan(), fresh, torch.fmax(density[index], fresh))
        self.density = density.reshape(self.resolution)
        nan = self.density.isnan()
        if self.cascades == 1:
            self.occupancy = (self.density > self._limit(self.density, self.threshold)) | nan
        else:
            thresholds = self.threshold if isinstance(self.threshold, list) else \
                [self.threshold] * self.cascades
            self.occupancy = torch.stack([d > self._limit(d, t)
                                          for d, t in zip(self.density, thresholds)]) | nan
        return True

    @property
    def pyramid(self):
        """march_rays_pyramid of the current ``occupancy``, built once per
        change of the grid (a new tensor, or an in-place change counted by
        its version) and kept until the next."""
        if self.occupancy.is_inference():  # no version counter: built for this call
            return march_rays_pyramid(self.occupancy)
        key = (self.occupancy, self.occupancy._version)
        cached = getattr(self, "_pyramid", None)
        if cached is None or cached[0] is not key[0] or cached[1] != key[1]:
            cached = (*key, march_rays_pyramid(self.occupancy))
            self._pyramid = cached
        return cached[2]

    @staticmethod
    def _limit(density, threshold):
        """A grid's occupancy limit: the threshold or its mean density,
        whichever is lower (NaN cells left out of the mean)."""
        mean = float(density.mean())
        if math.isnan(mean):
            mean = float(density.nanmean())
        return threshold if math.isnan(mean) else min(threshold, mean)

    def state_dict(self):
        return {"density": self.density.clone(), "occupancy": self.occupancy.clone(),
                "aabb": self.aabb.clone(), "generator": self.generator.get_state()}

    def load_state_dict(self, state):
        if tuple(state["density"].shape) != self.resolution:
            raise ValueError(f"OccupancyGrid.load_state_dict: the state's grid has shape "
                             f"{list(state['density'].shape)}, this grid {list(self.resolution)}")
        device = self.density.device
        self.density = state["density"].to(device, torch.float32).clone()
        self.occupancy = state["occupancy"].to(device, torch.bool).clone()
        self.aabb = state["aabb"].to(device, torch.float32).clone()
        self.generator.set_state(state["generator"])


# ---- fake implementations and autograd ----------------------------------------

def _check_occupancy(fn, occupancy):
    torch._check(occupancy.dtype == torch.bool and (
        occupancy.dim() == 3 or (occupancy.dim() == 4 and occupancy.shape[0] <= 16)),
        lambda: f"{fn}: occupancy must be a 3-D bool grid [Rx, Ry, Rz] or a stack of L <= 16 "
                "of them [L, Rx, Ry, Rz]")


@torch.library.register_fake("lumivox::march_rays_pyramid")
def _(occupancy):
    _check_occupancy("march_rays_pyramid", occupancy)
    return occupancy.new_empty((_pyramid_bytes(occupancy.shape),), dtype=torch.uint8)


@torch.library.register_fake("lumivox::march_rays")
def _(origins, directions, near, far, occupancy, aabb, step_size, jitter=False, seed=0,
      offset=0, cone_angle=0.0, max_step_size=None, groups=1, pyramid=None):
    fn = "march_rays"
    check_same_device(fn, origins=origins, directions=directions, near=near, far=far,
                      occupancy=occupancy, aabb=aabb)
    torch._check(origins.dim() == 2 and origins.shape[1] == 3,
                 lambda: f"{fn}: origins must be 2-D [N, 3], got shape {list(origins.shape)}")
    n = origins.shape[0]
    for name, t, shape in (("directions", directions, (n, 3)), ("near", near, (n,)),
                           ("far", far, (n,)), ("aabb", aabb, (6,))):
        torch._check(t.shape == shape, lambda: f"{fn}: {name} must have shape {list(shape)}, "
                                               f"got {list(t.shape)}")
    _check_occupancy(fn, occupancy)
    if pyramid is not None:
        check_same_device(fn, origins=origins, pyramid=pyramid)
        size = _pyramid_bytes(occupancy.shape)
        torch._check(pyramid.dtype == torch.uint8 and pyramid.shape == (size,),
                     lambda: f"{fn}: pyramid must be march_rays_pyramid(occupancy), a uint8 "
                             f"tensor [{size}]")
    torch._check(step_size > 0, lambda: f"{fn}: step_size must be positive, got {step_size}")
    torch._check(cone_angle == 0 or 2 ** -20 <= cone_angle < math.inf,
                 lambda: f"{fn}: cone_angle must be 0 or a finite float32 of at least 2^-20, "
                         f"got {cone_angle}")
    torch._check(max_step_size is None or step_size <= max_step_size < math.inf,
                 lambda: f"{fn}: max_step_size must be a finite float32 of at least step_size, "
                         f"got {max_step_size}")
    torch._check(0 <= offset <= 2 ** 32 - 1,
                 lambda: f"{fn}: offset must lie in 0 ... 2^32 - 1 = 4294967295, got {offset}")
    torch._check(groups >= 1 and offset + groups - 1 <= 2 ** 32 - 1,
                 lambda: f"{fn}: groups must be at least 1, with offset + groups - 1 in 0 ... "
                         f"2^32 - 1, got groups {groups} and offset {offset}")
    m = torch.library.get_ctx().new_dynamic_size()
    return (origins.new_empty((n + 1,), dtype=torch.int64),
            origins.new_empty((m,), dtype=torch.float32),
            origins.new_empty((m,), dtype=torch.float32))


def _check_packed(fn, densities, colors, t_starts, t_ends, ray_offsets, **grads):
    check_same_device(fn, densities=densities, colors=colors, t_starts=t_starts, t_ends=t_ends,
                      ray_offsets=ray_offsets, **grads)
    torch._check(densities.dim() == 1, lambda: f"{fn}: densities must be 1-D [M], got shape "
                                               f"{list(densities.shape)}")
    m = densities.shape[0]
    for name, t, shape in (("colors", colors, (m, 3)), ("t_starts", t_starts, (m,)),
                           ("t_ends", t_ends, (m,))):
        torch._check(t.shape == shape, lambda: f"{fn}: {name} must have shape {list(shape)}, "
                                               f"got {list(t.shape)}")
    torch._check(ray_offsets.dim() == 1 and ray_offsets.dtype == torch.int64,
                 lambda: f"{fn}: ray_offsets must be an int64 tensor [N + 1]")
    torch._check(ray_offsets.shape[0] >= 1, lambda: f"{fn}: ray_offsets must be [N + 1]")
    return ray_offsets.shape[0] - 1, m


@torch.library.register_fake("lumivox::composite_packed")
def _(densities, colors, t_starts, t_ends, ray_offsets):
    n, m = _check_packed("composite_packed", densities, colors, t_starts, t_ends, ray_offsets)
    new = lambda *shape: densities.new_empty(shape, dtype=torch.float32)  # noqa: E731
    return new(n, 3), new(n), new(n), new(m)


@torch.library.register_fake("lumivox::composite_packed_backward")
def _(grad_color, grad_opacity, grad_depth, grad_weights, densities, colors, t_starts, t_ends,
      ray_offsets):
    fn = "composite_packed_backward"
    n, m = _check_packed(fn, densities, colors, t_starts, t_ends, ray_offsets,
                         grad_color=grad_color, grad_opacity=grad_opacity,
                         grad_depth=grad_depth, grad_weights=grad_weights)
    for name, t, shape in (("grad_color", grad_color, (n, 3)),
                           ("grad_opacity", grad_opacity, (n,)),
                           ("grad_depth", grad_depth, (n,)),
                           ("grad_weights", grad_weights, (m,))):
        torch._check(t.shape == shape, lambda: f"{fn}: {name} must have shape {list(shape)}, "
                                               f"got {list(t.shape)}")
    return (densities.new_empty((m,), dtype=torch.float32),
            colors.new_empty((m, 3), dtype=torch.float32))


@torch.library.register_fake("lumivox::visible_samples")
def _(densities, t_starts, t_ends, ray_offsets, threshold):
    fn = "visible_samples"
    check_same_device(fn, densities=densities, t_starts=t_starts, t_ends=t_ends,
                      ray_offsets=ray_offsets)
    torch._check(densities.dim() == 1, lambda: f"{fn}: densities must be 1-D [M]")
    torch._check(t_starts.shape == densities.shape and t_ends.shape == densities.shape,
                 lambda: f"{fn}: t_starts and t_ends must have densities' shape [M]")
    torch._check(ray_offsets.dim() == 1 and ray_offsets.shape[0] >= 1,
                 lambda: f"{fn}: ray_offsets must be 1-D [N + 1]")
    torch._check(0.0 <= threshold <= 1.0,
                 lambda: f"{fn}: threshold must lie in [0, 1], got {threshold}")
    k = torch.library.get_ctx().new_dynamic_size()
    return (ray_offsets.new_empty(ray_offsets.shape, dtype=torch.int64),
            densities.new_empty((k,), dtype=torch.float32),
            densities.new_empty((k,), dtype=torch.float32),
            densities.new_empty((k,), dtype=torch.int64))


def _setup_context(ctx, inputs, output):
    ctx.save_for_backward(*inputs)


def _backward(ctx, grad_color, grad_opacity, grad_depth, grad_weights):
    densities, colors, t_starts, t_ends, ray_offsets = ctx.saved_tensors
    grad_densities, grad_colors = torch.ops.lumivox.composite_packed_backward(
        grad_color, grad_opacity, grad_depth, grad_weights, densities, colors, t_starts, t_ends,
        ray_offsets)
    need = ctx.needs_input_grad
    return (grad_densities if need[0] else None, grad_colors if need[1] else None,
            None, None, None)


torch.library.register_autograd("lumivox::composite_packed", _backward,
                                setup_context=_setup_context)
first_derivative_only("composite_packed_backward")
for _name in ("march_rays", "march_rays_pyramid", "visible_samples"):
    not_differentiable(_name)
