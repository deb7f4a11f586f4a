"""Empty-space skipping: march_rays against a float64 model of its rule,
composite_packed against float64 autograd and against composite,
visible_samples, and OccupancyGrid."""
import platform

import numpy as np
import pytest
import torch

import lumivox_autograd as la
import philox_reference as philox
from backend import ON_CPU
from conftest import ROOT, build_cpp_test, host_only, run_cpp_test


def f32(x):
    """Rounds float64 values to float32 (and back to float64): one float32
    operation of the rule, computed exactly in float64 and rounded once."""
    return np.asarray(x, dtype=np.float64).astype(np.float32).astype(np.float64)


def march_starts(near, far, u, step, cone, max_step):
    """The starts t_k < far of one ray, float64 arrays, phase after phase."""
    out = []
    if cone == 0 or f32(near * cone) < step:
        k = np.arange(int(np.ceil((far - near) / step)) + 2, dtype=np.float64)
        t = f32(near + f32(f32(k + u) * step))
        past = np.nonzero(f32(t * cone) >= step)[0] if cone else []
        if len(past) == 0 or t[past[0]] >= far:
            return t[t < far]
        out.append(t[:past[0]])
        grow_at = t[past[0]]
    elif f32(near * cone) < max_step:
        grow_at = f32(near + f32(u * f32(near * cone)))
    else:
        grow_at = None
    if grow_at is not None:
        power = [1.0 + cone]
        for _ in range(62):
            power.append(power[-1] * power[-1])
        j = np.arange(int(np.log(max(far, grow_at) / grow_at) / np.log1p(cone)) + 3, dtype=np.int64)
        g = np.ones(j.shape)
        with np.errstate(over="ignore"):
            for i, p in enumerate(power):
                g = np.where((j >> i) & 1 == 1, g * p, g)
            t = f32(grow_at * g)
        past = np.nonzero(f32(t * cone) >= max_step)[0]
        if len(past) == 0 or t[past[0]] >= far:
            out.append(t[t < far])
            return np.concatenate(out)
        out.append(t[:past[0]])
        anchor, v = t[past[0]], 0.0
    else:
        anchor, v = near, u
    j = np.arange(int(np.ceil((far - anchor) / max_step)) + 2, dtype=np.float64)
    t = f32(anchor + f32(f32(j + v) * max_step))
    out.append(t[t < far])
    return np.concatenate(out)


def march_model(origins, directions, near, far, occupancy, aabb, step, u, cone=0.0,
                max_step=None):
    """The marching rule in float64 with every float32 operation rounded:
    returns, per ray, the kept (t_start, t_end) pairs as float64 arrays."""
    o, d = origins.double().cpu().numpy(), directions.double().cpu().numpy()
    near, far = near.double().cpu().numpy(), far.double().cpu().numpy()
    occ = occupancy.cpu().numpy()
    occ = occ[None] if occ.ndim == 3 else occ
    lo, hi = aabb.double().cpu().numpy()[:3], aabb.double().cpu().numpy()[3:]
    res = np.array(occ.shape[1:], dtype=np.float64)
    scale = f32(res / f32(hi - lo))
    step, cone = float(f32(step)), float(f32(cone))
    max_step = float(np.finfo(np.float32).max) if max_step is None else float(f32(max_step))
    out = []
    for r in range(o.shape[0]):
        t = march_starts(near[r], far[r], u[r], step, cone, max_step)
        dt = np.minimum(np.maximum(f32(t * cone), step), max_step)
        e = np.minimum(f32(t + dt), far[r])
        m = f32(f32(0.5 * t) + f32(0.5 * e))
        p = f32(o[r][None, :] + f32(m[:, None] * d[r][None, :]))
        x = f32(f32(p - lo) * scale)
        grid = np.full(t.shape, -1)
        cell = np.zeros(p.shape, dtype=np.int64)
        for g in reversed(range(occ.shape[0])):
            if g == 0:
                inside, c = ((lo <= p) & (p <= hi)).all(axis=1), np.floor(x)
            else:
                w = res * (2.0 ** g - 1) / 2
                inside = ((-f32(w) <= x) & (x <= f32(res + w))).all(axis=1)
                c = np.floor(f32(f32(x + f32(w)) * 2.0 ** -g))
            grid[inside] = g
            cell[inside] = np.clip(c, 0, res - 1).astype(np.int64)[inside]
        keep = grid >= 0
        keep[keep] = occ[grid[keep], cell[keep, 0], cell[keep, 1], cell[keep, 2]]
        out.append((t[keep], e[keep]))
    return out


def random_scene(seed, rays, res, fill, device):
    """Rays of every kind through a random grid and box: from outside, from
    inside, along faces and edges (zero direction components), and away
    from the box."""
    g = torch.Generator(device=device).manual_seed(seed)
    rand = lambda *shape: torch.rand(shape, generator=g, device=device)  # noqa: E731
    lo = rand(3) * 2 - 1.5
    hi = lo + 0.5 + rand(3) * 1.5
    aabb = torch.cat([lo, hi])
    occupancy = rand(*res) < fill
    origins = lo + (hi - lo) * (rand(rays, 3) * 3 - 1)
    directions = torch.randn(rays, 3, generator=g, device=device)
    quarter = rays // 4
    # Rays starting inside the box.
    origins[:quarter] = lo + (hi - lo) * rand(quarter, 3)
    # Grazing rays: lying in a face plane or along an edge, moving in the others.
    graze = slice(quarter, 2 * quarter)
    axis = torch.randint(0, 3, (quarter,), generator=g, device=device)
    side = torch.randint(0, 2, (quarter,), generator=g, device=device).bool()
    rows = torch.arange(quarter, device=device)
    o_graze = origins[graze].clone()
    o_graze[rows, axis] = torch.where(side, hi[axis], lo[axis])
    d_graze = directions[graze].clone()
    d_graze[rows, axis] = 0.0
    # Half of them along an edge: a second coordinate on the box's low face.
    edge = (axis + 1) % 3
    half = rows[: quarter // 2]
    d_graze[half, edge[half]] = 0.0
    o_graze[half, edge[half]] = lo[edge[half]]
    origins[graze], directions[graze] = o_graze, d_graze
    # Rays leaving the box behind them.
    away = slice(2 * quarter, 2 * quarter + quarter // 2)
    centre = (lo + hi) / 2
    corner = torch.sign(torch.randn(quarter // 2, 3, generator=g, device=device))
    origins[away] = centre + (hi - lo) * 2 * corner
    directions[away] = origins[away] - centre
    near = rand(rays) * 0.5
    far = near + rand(rays) * 6
    far[:3] = near[:3]
    return origins, directions, near, far, occupancy, aabb


def unpack(ray_offsets, t_starts, t_ends):
    offsets = ray_offsets.cpu().tolist()
    return [(t_starts[a:b].double().cpu().numpy(), t_ends[a:b].double().cpu().numpy())
            for a, b in zip(offsets[:-1], offsets[1:])]


@pytest.mark.parametrize("seed,res,fill,step", [(0, (5, 7, 3), 0.5, 0.05),
                                                (1, (16, 16, 16), 0.1, 0.013),
                                                (2, (33, 2, 9), 0.9, 0.2),
                                                (3, (1, 1, 1), 1.0, 0.07),
                                                (4, (40, 40, 40), 0.02, 0.004)])
@pytest.mark.parametrize("jitter", [False, True])
def test_march_matches_float64_model(seed, res, fill, step, jitter, device):
    scene = random_scene(seed, 300, res, fill, device)
    offsets, t_starts, t_ends = la.march_rays(*scene, step, jitter=jitter, seed=seed, offset=7)
    assert offsets.dtype == torch.int64 and t_starts.dtype == torch.float32
    assert offsets.shape == (301,) and offsets[0] == 0 and offsets[-1] == t_starts.shape[0]
    u = philox.ray_uniforms(seed, 7, 300, 1)[:, 0] if jitter else np.zeros(300)
    expected = march_model(*scene, step, u)
    got = unpack(offsets, t_starts, t_ends)
    for r, ((t, e), (t_ref, e_ref)) in enumerate(zip(got, expected)):
        np.testing.assert_array_equal(t, t_ref, err_msg=f"t_starts of ray {r}")
        np.testing.assert_array_equal(e, e_ref, err_msg=f"t_ends of ray {r}")
    assert sum(len(t) for t, _ in expected) > 100  # the scenes do keep samples


def unbounded_scene(seed, rays, grids, res, fill, device):
    """random_scene's rays spread over the box grown 2^(grids - 1) times,
    cascades of grids [grids, *res], and a fifth of the rays starting far
    along (in the later phases of growing steps)."""
    origins, directions, near, far, _, aabb = random_scene(seed, rays, res, fill, device)
    g = torch.Generator(device=device).manual_seed(seed + 100)
    occupancy = torch.rand(grids, *res, generator=g, device=device) < fill
    centre = (aabb[:3] + aabb[3:]) / 2
    spread = 2.0 ** (grids - 1)
    origins[rays // 2:] = centre + (origins[rays // 2:] - centre) * spread
    far = far * spread
    near[: rays // 5] += torch.rand(rays // 5, generator=g, device=device) * 8
    far[: rays // 5] = near[: rays // 5] + far[: rays // 5]
    return origins, directions, near, far, occupancy, aabb


# (seed, grids, res, fill, step, cone, max_step): fixed steps over cascades,
# growing steps over one grid, both, no upper bound, and steps growing at
# once from near (cone * near above step).
UNBOUNDED_CASES = [(10, 4, (8, 8, 8), 0.3, 0.02, 0.0, None),
                   (11, 1, (6, 5, 7), 0.6, 0.01, 0.05, 0.3),
                   (12, 3, (16, 16, 16), 0.1, 0.005, 1 / 64, 0.25),
                   (13, 5, (5, 3, 4), 0.5, 0.03, 0.2, None),
                   (14, 2, (1, 1, 1), 1.0, 1e-3, 1.5, 2.0)]


@pytest.mark.parametrize("case", UNBOUNDED_CASES)
@pytest.mark.parametrize("jitter", [False, True])
def test_march_cascades_and_growing_steps_match_float64_model(case, jitter, device):
    seed, grids, res, fill, step, cone, max_step = case
    scene = unbounded_scene(seed, 240, grids, res, fill, device)
    offsets, t_starts, t_ends = la.march_rays(*scene, step, jitter=jitter, seed=seed, offset=2,
                                              cone_angle=cone, max_step_size=max_step)
    u = philox.ray_uniforms(seed, 2, 240, 1)[:, 0] if jitter else np.zeros(240)
    expected = march_model(*scene, step, u, cone, max_step)
    for r, ((t, e), (t_ref, e_ref)) in enumerate(zip(unpack(offsets, t_starts, t_ends),
                                                     expected)):
        np.testing.assert_array_equal(t, t_ref, err_msg=f"t_starts of ray {r}")
        np.testing.assert_array_equal(e, e_ref, err_msg=f"t_ends of ray {r}")
    assert sum(len(t) for t, _ in expected) > 100


def test_march_one_cascade_is_the_plain_grid_and_steps_grow(device):
    scene = random_scene(8, 200, (6, 6, 6), 0.5, device)
    origins, directions, near, far, occupancy, aabb = scene
    plain = la.march_rays(*scene, 0.02, jitter=True, seed=4)
    stacked = la.march_rays(origins, directions, near, far, occupancy[None], aabb, 0.02,
                            jitter=True, seed=4, max_step_size=0.5)
    assert all(torch.equal(a, b) for a, b in zip(plain, stacked))
    # Every kept interval is dt(t) long (or cut at far): growing, clamped.
    full = torch.ones(2, 1, 1, 1, dtype=torch.bool, device=device)
    origins = torch.tensor([[0.5, 0.5, -50.0]], device=device)
    directions = torch.tensor([[0.0, 0.0, 1.0]], device=device)
    box = torch.tensor([0.0, 0, 0, 1, 1, 1], device=device)
    offsets, t0, t1 = la.march_rays(origins, directions, torch.zeros(1, device=device),
                                    torch.full((1,), 100.0, device=device), full, box, 0.01,
                                    cone_angle=0.01, max_step_size=0.3)
    length = t1 - t0
    expected = (t0 * 0.01).clamp(0.01, 0.3)
    assert torch.allclose(length[:-1], expected[:-1], rtol=1e-5)
    # The grown box [-0.5, 1.5] holds z in 49.5 ... 51.5: about 2 / 0.3 steps.
    assert 6 <= int(offsets[-1]) <= 8


def test_march_jumps_empty_blocks_in_every_cascade(device):
    """Steps of 1e-8 over boxes up to 16 units wide: a walk visiting every
    sample would take minutes; it must cross the empty cells and blocks of
    every grid in searches, past an occupied cell in every grid that the
    rays miss."""
    import time

    grids = 5
    occupancy = torch.zeros(grids, 8, 8, 8, dtype=torch.bool, device=device)
    occupancy[:, 0, 0, 0] = True
    aabb = torch.tensor([-0.5, -0.5, -0.5, 0.5, 0.5, 0.5], device=device)
    g = torch.Generator(device=device).manual_seed(0)
    origins = torch.rand(64, 3, generator=g, device=device) * 2 + 12
    directions = -origins + torch.rand(64, 3, generator=g, device=device) * 0.2
    # From outside the largest box to near the centre, short of grid 0's
    # occupied corner.
    near, far = torch.zeros(64, device=device), torch.ones(64, device=device)
    begin = time.perf_counter()
    offsets, _, _ = la.march_rays(origins, directions, near, far, occupancy, aabb, 1e-8)
    assert int(offsets[-1]) == 0
    assert time.perf_counter() - begin < 5.0


@pytest.mark.parametrize("cells", [2**24 + 2, 2**24 + 3])
def test_march_matches_float64_model_past_2_24_cells(cells, device):
    """Rays through the far end of a 16 MiB axis, where float32 holds only
    every other cell index, entering or leaving by the high face."""
    g = torch.Generator(device=device).manual_seed(cells)
    rand = lambda *shape: torch.rand(shape, generator=g, device=device)  # noqa: E731
    occupancy = rand(cells, 1, 1) < 0.5
    aabb = torch.tensor([0.0, 0, 0, 1, 1, 1], device=device)
    rays = 48
    inward = torch.arange(rays, device=device) % 2 == 0
    x = torch.where(inward, 1 + rand(rays) * 8 / cells, 1 - rand(rays) * 40 / cells)
    origins = torch.stack([x, 0.25 + 0.5 * rand(rays), 0.25 + 0.5 * rand(rays)], 1)
    directions = torch.stack([torch.where(inward, -1.0, 1.0), (rand(rays) - 0.5) * 1e-3,
                              (rand(rays) - 0.5) * 1e-3], 1)
    near = torch.zeros(rays, device=device)
    far = torch.full((rays,), 60 / cells, device=device)
    kept = 0
    for step in (0.37 / cells, 2.5 / cells):
        offsets, t_starts, t_ends = la.march_rays(origins, directions, near, far, occupancy, aabb,
                                                  step)
        expected = march_model(origins, directions, near, far, occupancy, aabb, step,
                               np.zeros(rays))
        for r, ((t, e), (t_ref, e_ref)) in enumerate(zip(unpack(offsets, t_starts, t_ends),
                                                         expected)):
            np.testing.assert_array_equal(t, t_ref, err_msg=f"t_starts of ray {r}")
            np.testing.assert_array_equal(e, e_ref, err_msg=f"t_ends of ray {r}")
        kept += int(offsets[-1])
    assert kept > 500


def test_march_edge_rays(device):
    # A 2 x 2 x 2 grid over the unit box with every cell occupied.
    occupancy = torch.ones(2, 2, 2, dtype=torch.bool, device=device)
    aabb = torch.tensor([0.0, 0.0, 0.0, 1.0, 1.0, 1.0], device=device)
    origins = torch.tensor([[-1.0, 0.5, 0.5],   # through the middle
                            [-1.0, 1.0, 1.0],   # along the edge y = z = 1
                            [-1.0, 1.5, 0.5],   # beside the box
                            [0.5, 0.5, 0.5],    # from inside
                            [2.0, 0.5, 0.5]],   # away from it
                           device=device)
    directions = torch.tensor([[1.0, 0, 0], [1.0, 0, 0], [1.0, 0, 0], [0, 0, -1.0], [1.0, 0, 0]],
                              device=device)
    near = torch.zeros(5, device=device)
    far = torch.full((5,), 3.0, device=device)
    offsets, t_starts, t_ends = la.march_rays(origins, directions, near, far, occupancy, aabb,
                                              0.25)
    counts = offsets.diff().tolist()
    assert counts == [4, 4, 0, 2, 0]
    assert t_starts[:4].tolist() == [1.0, 1.25, 1.5, 1.75]
    assert t_starts[8:].tolist() == [0.0, 0.25] and t_ends[8:].tolist() == [0.25, 0.5]
    # The last interval is cut at far.
    far[0] = 1.6
    _, t_starts, t_ends = la.march_rays(origins[:1], directions[:1], near[:1], far[:1],
                                        occupancy, aabb, 0.25)
    assert t_starts.tolist() == [1.0, 1.25, 1.5] and t_ends.tolist() == [1.25, 1.5, 1.600000023841858]


def test_march_skips_empty_cells_and_uses_the_grid(device):
    occupancy = torch.zeros(8, 8, 8, dtype=torch.bool, device=device)
    occupancy[5, 3, 3] = True
    aabb = torch.tensor([0.0, 0, 0, 8, 8, 8], device=device)
    origins = torch.tensor([[-1.0, 3.5, 3.5], [-1.0, 4.5, 3.5]], device=device)
    directions = torch.tensor([[1.0, 0, 0], [1.0, 0, 0]], device=device)
    near, far = torch.zeros(2, device=device), torch.full((2,), 20.0, device=device)
    offsets, t_starts, _ = la.march_rays(origins, directions, near, far, occupancy, aabb, 0.5)
    assert offsets.tolist() == [0, 2, 2]
    assert t_starts.tolist() == [6.0, 6.5]
    empty = torch.zeros_like(occupancy)
    offsets, t_starts, _ = la.march_rays(origins, directions, near, far, empty, aabb, 0.5)
    assert offsets.tolist() == [0, 0, 0] and t_starts.numel() == 0


def test_march_jitter_one_draw_per_ray(device):
    scene = random_scene(5, 64, (4, 4, 4), 1.0, device)
    origins, directions, near, far, occupancy, aabb = scene
    a = la.march_rays(*scene, 0.05, jitter=True, seed=3, offset=11)
    assert all(torch.equal(x, y) for x, y in zip(a, la.march_rays(*scene, 0.05, jitter=True,
                                                                 seed=3, offset=11)))
    # Every kept start is near + (k + u) * step for the ray's one draw u.
    u = torch.from_numpy(philox.ray_uniforms(3, 11, 64, 1)[:, 0]).to(device)
    ray = torch.repeat_interleave(torch.arange(64, device=device), a[0].diff())
    k = ((a[1] - near[ray]) / 0.05 - u[ray]).round()
    assert torch.equal(near[ray] + (k + u[ray]) * 0.05, a[1])
    # A new offset draws new numbers.
    b = la.march_rays(*scene, 0.05, jitter=True, seed=3, offset=12)
    assert not torch.equal(a[1], b[1])
    # Ray i's samples do not depend on the other rays.
    c = la.march_rays(origins[:9], directions[:9], near[:9], far[:9], occupancy, aabb, 0.05,
                      jitter=True, seed=3, offset=11)
    assert torch.equal(c[1], a[1][: c[0][-1]])


@pytest.mark.skipif(not ON_CPU, reason="the host backend's thread pool")
@pytest.mark.parametrize("grids,cone", [(1, 0.0), (4, 1 / 128)])
def test_same_bits_at_one_and_two_threads(grids, cone, device):
    scene = unbounded_scene(6, 2000, grids, (32, 32, 32), 0.3, device)
    threads = torch.get_num_threads()
    try:
        results = []
        for n in (1, 2):
            torch.set_num_threads(n)
            marched = la.march_rays(*scene, 0.01, jitter=True, seed=1, cone_angle=cone)
            m = marched[1].shape[0]
            g = torch.Generator(device=device).manual_seed(0)
            densities = torch.rand(m, generator=g, device=device) * 5
            colors = torch.rand(m, 3, generator=g, device=device)
            composited = la.composite_packed(densities, colors, marched[1], marched[2],
                                             marched[0])
            visible = la.visible_samples(densities, marched[1], marched[2], marched[0], 0.1)
            results.append((*marched, *composited, *visible))
    finally:
        torch.set_num_threads(threads)
    assert all(torch.equal(x, y) for x, y in zip(*results))


@host_only
@pytest.mark.skipif(platform.machine() != "x86_64",
                    reason="the host path it checks is x86-64 code")
def test_host_path_gives_the_kernels_bits(tmp_path):
    binary = build_cpp_test(tmp_path / "march_paths_test",
                            [ROOT / "tests" / "march_paths_test.cpp",
                             ROOT / "csrc" / "runtime" / "host_runtime.cpp",
                             ROOT / "csrc" / "runtime" / "host_random.cpp"])
    run_cpp_test(binary)


def test_zero_rays_and_the_sample_limit(device):
    scene = random_scene(0, 0, (2, 2, 2), 1.0, device)
    offsets, t_starts, t_ends = la.march_rays(*scene, 0.1)
    assert offsets.tolist() == [0] and t_starts.shape == (0,) and t_ends.shape == (0,)
    # A ray standing still inside the box would keep ~10^30 samples.
    one = lambda *v: torch.tensor([v], device=device)  # noqa: E731
    with pytest.raises(ValueError, match="march_rays: the rays hold .* samples or more"):
        la.march_rays(one(0.5, 0.5, 0.5), one(0.0, 0.0, 0.0), torch.zeros(1, device=device),
                      torch.full((1,), 1e30, device=device),
                      torch.ones(1, 1, 1, dtype=torch.bool, device=device),
                      torch.tensor([0.0, 0, 0, 1, 1, 1], device=device), 1.0)


def bad_march_cases(device):
    o, d = torch.zeros(4, 3, device=device), torch.ones(4, 3, device=device)
    near, far = torch.zeros(4, device=device), torch.ones(4, device=device)
    occ = torch.ones(2, 2, 2, dtype=torch.bool, device=device)
    box = torch.tensor([0.0, 0, 0, 1, 1, 1], device=device)
    good = dict(origins=o, directions=d, near=near, far=far, occupancy=occ, aabb=box,
                step_size=0.1)
    huge = torch.zeros(1, 1, 1, dtype=torch.bool, device=device).expand(2048, 1024, 1025)
    return good, [
        ("origins", o[:, :2], ValueError, "origins must be 2-D"),
        ("directions", d.double(), TypeError, "directions must be a float32"),
        ("near", near[:3], ValueError, "near must have shape"),
        ("far", far - 2, ValueError, "near must not exceed far"),
        ("far", torch.full((4,), float("nan"), device=device), ValueError, "far must be finite"),
        ("origins", torch.full((4, 3), float("inf"), device=device), ValueError,
         "origins must be finite"),
        ("occupancy", occ.float(), TypeError, "occupancy must be a bool"),
        ("occupancy", occ[0], ValueError, "occupancy must be a non-empty 3-D"),
        ("occupancy", huge, ValueError, "occupancy of shape .* above lumivox's limit"),
        ("aabb", box[:5], ValueError, "aabb must have shape"),
        ("aabb", torch.tensor([0.0, 0, 0, 1, 0, 1], device=device), ValueError,
         "aabb .*a box that is not empty"),
        ("step_size", 0.0, ValueError, "step_size must be a positive"),
        ("step_size", float("nan"), ValueError, "step_size must be a positive"),
        ("step_size", 1e-50, ValueError, "step_size must be a positive"),
        ("occupancy", occ.expand(17, 2, 2, 2), ValueError, "occupancy must be a non-empty 3-D"),
        ("occupancy", occ[None, None], ValueError, "occupancy must be a non-empty 3-D"),
        ("cone_angle", -0.1, ValueError, "cone_angle must be 0 or"),
        ("cone_angle", 1e-7, ValueError, "cone_angle must be 0 or"),
        ("cone_angle", float("inf"), ValueError, "cone_angle must be 0 or"),
        ("max_step_size", 0.05, ValueError, "max_step_size must be a finite float32 of at least"),
        ("max_step_size", float("nan"), ValueError, "max_step_size must be a finite"),
        ("groups", 0, ValueError, "groups must be at least 1"),
        ("pyramid", torch.zeros(2, dtype=torch.uint8, device=device), ValueError,
         r"pyramid must be march_rays_pyramid\(occupancy\), a uint8 tensor \[1\]"),
        ("pyramid", torch.zeros(1, dtype=torch.bool, device=device), ValueError,
         "pyramid must be march_rays_pyramid"),
    ]


@pytest.mark.parametrize("index", range(24))
def test_march_refuses_bad_input(index, device):
    good, cases = bad_march_cases(device)
    name, value, error, message = cases[index]
    with pytest.raises(error, match="march_rays: " + message):
        la.march_rays(**{**good, name: value})


def test_march_refuses_offsets_out_of_range(device):
    good, _ = bad_march_cases(device)
    with pytest.raises(ValueError, match="march_rays: offset must lie in"):
        la.march_rays(**good, offset=2 ** 32)
    # The last run draws with offset + groups - 1.
    la.march_rays(**good, jitter=True, offset=2 ** 32 - 3, groups=3)
    with pytest.raises(ValueError, match="march_rays: groups must be at least 1, with offset "
                                         r"\+ groups - 1 in 0 \.\.\. 2\^32 - 1"):
        la.march_rays(**good, jitter=True, offset=2 ** 32 - 3, groups=4)


@pytest.mark.parametrize("rays,groups,cascades", [(64, 3, 1), (64, 64, 1), (5, 8, 1),
                                                  (300, 4, 3), (0, 2, 1)])
def test_march_groups_are_one_call_per_run(rays, groups, cascades, device):
    """groups=G gives, bit for bit, the calls on each run of N // G rays (the
    last with the rest) with offsets offset, offset + 1, ... concatenated."""
    scene = unbounded_scene(9, rays, cascades, (8, 8, 8), 0.5, device) if cascades > 1 else \
        random_scene(9, rays, (6, 6, 6), 0.6, device)
    rays_of = scene[:4]
    cone = 1 / 64 if cascades > 1 else 0.0
    one = la.march_rays(*scene, 0.02, jitter=True, seed=4, offset=7, groups=groups,
                        cone_angle=cone)
    size = rays // groups
    counts, starts, ends = [torch.zeros(1, dtype=torch.int64, device=device)], [], []
    for g in range(groups):
        sl = slice(g * size, rays if g == groups - 1 else (g + 1) * size)
        o, t0, t1 = la.march_rays(*(t[sl] for t in rays_of), *scene[4:], 0.02, jitter=True,
                                  seed=4, offset=7 + g, cone_angle=cone)
        counts.append(o.diff())
        starts.append(t0)
        ends.append(t1)
    assert torch.equal(one[0], torch.cat(counts).cumsum(0))
    assert torch.equal(one[1], torch.cat(starts)) and torch.equal(one[2], torch.cat(ends))
    if rays >= groups > 1:  # the runs draw other numbers than one run would
        assert not torch.equal(one[1], la.march_rays(*scene, 0.02, jitter=True, seed=4,
                                                     offset=7, cone_angle=cone)[1])


def pyramid_reference(occupancy):
    """march_rays_pyramid's levels from max pooling: each level's cell the OR
    of its 2 x 2 x 2 cells below (fewer at odd edges), every grid's level l
    after the other's, levels after each other, until one cell."""
    grids = occupancy.reshape(-1, *occupancy.shape[-3:]).float()[:, None]
    levels = []
    while grids.shape[-3:] != (1, 1, 1):
        grids = torch.nn.functional.max_pool3d(grids, 2, 2, ceil_mode=True)
        levels.append(grids.reshape(-1))
    return (torch.cat(levels) if levels else torch.zeros(1)).to(torch.uint8)


@pytest.mark.parametrize("shape,fill", [((1, 1, 1), 1.0), ((5, 7, 3), 0.1), ((16, 16, 16), 0.02),
                                        ((3, 9, 4, 6), 0.05), ((2, 1, 1, 1), 0.0)])
def test_march_pyramid_levels_and_reuse(shape, fill, device):
    g = torch.Generator(device=device).manual_seed(3)
    occupancy = torch.rand(shape, generator=g, device=device) < fill
    levels = la.march_rays_pyramid(occupancy)
    assert torch.equal(levels, pyramid_reference(occupancy).to(device))
    grids = shape[0] if len(shape) == 4 else 1
    scene = (unbounded_scene(2, 200, grids, shape[-3:], fill, device) if grids > 1 else
             random_scene(2, 200, shape, fill, device))
    cone = 1 / 128 if grids > 1 else 0.0
    built = la.march_rays(*scene[:4], occupancy, scene[5], 0.01, jitter=True, cone_angle=cone)
    given = la.march_rays(*scene[:4], occupancy, scene[5], 0.01, jitter=True, cone_angle=cone,
                          pyramid=levels)
    assert built[1].numel() > 0 or fill == 0.0
    assert all(torch.equal(a, b) for a, b in zip(built, given))


def test_occupancy_grid_rebuilds_its_pyramid_when_the_grid_changes(device):
    grid = la.OccupancyGrid([-1.0, -1, -1, 1, 1, 1], resolution=8, warmup_steps=1, seed=2,
                            device=device)
    first = grid.pyramid
    assert first is grid.pyramid and bool(first.all())  # every cell starts occupied
    grid.update(lambda p: (p.norm(dim=1) < 0.5).float() * 10.0, 0)
    assert torch.equal(grid.pyramid, la.march_rays_pyramid(grid.occupancy))
    assert not torch.equal(grid.pyramid, first)
    grid.occupancy.zero_()  # in place: seen by the tensor's version
    assert not bool(grid.pyramid.any())
    with torch.inference_mode():  # a grid made there has no version to follow
        grid.occupancy = torch.ones_like(grid.occupancy)
    assert bool(grid.pyramid.all())


# ---- composite_packed ----------------------------------------------------------

def packed_samples(counts, seed, device):
    g = torch.Generator(device=device).manual_seed(seed)
    rand = lambda *shape: torch.rand(shape, generator=g, device=device)  # noqa: E731
    m = sum(counts)
    offsets = torch.tensor([0] + counts, device=device).cumsum(0)
    lengths = rand(m) * 0.2
    t_starts = rand(m) * 4
    t_ends = t_starts + lengths
    densities = rand(m) * 8
    densities[::5] = 0.0
    colors = rand(m, 3)
    return densities, colors, t_starts, t_ends, offsets


def composite_float64(densities, colors, t_starts, t_ends, offsets):
    """The compositing formulas in float64 autograd, ray by ray."""
    color, opacity, depth, weights = [], [], [], []
    for a, b in zip(offsets[:-1].tolist(), offsets[1:].tolist()):
        sigma, c = densities[a:b].double(), colors[a:b].double()
        delta = (t_ends[a:b] - t_starts[a:b]).double()
        z = (0.5 * t_starts[a:b] + 0.5 * t_ends[a:b]).double()
        alpha = 1 - torch.exp(-sigma * delta)
        T = torch.cumprod(torch.cat([alpha.new_ones(1), 1 - alpha + 1e-10]), 0)[:-1]
        w = T * alpha
        color.append((w[:, None] * c).sum(0))
        opacity.append(w.sum())
        depth.append((w * z).sum())
        weights.append(w)
    return (torch.stack(color), torch.stack(opacity), torch.stack(depth), torch.cat(weights))


@pytest.mark.parametrize("counts", [[3, 0, 7, 1, 12], [0, 0], [40] * 3 + [0] * 300 + [1]])
def test_composite_packed_matches_float64_autograd(counts, device):
    densities, colors, t_starts, t_ends, offsets = packed_samples(counts, len(counts), device)
    leaves = [densities.clone().requires_grad_(), colors.clone().requires_grad_()]
    ref_leaves = [t.detach().double().requires_grad_() for t in leaves]
    out = la.composite_packed(*leaves, t_starts, t_ends, offsets)
    ref = composite_float64(*ref_leaves, t_starts, t_ends, offsets)
    g = torch.Generator(device=device).manual_seed(1)
    upstream = [torch.randn(t.shape, generator=g, dtype=torch.float64, device=device)
                for t in ref]
    for o, r in zip(out, ref):
        torch.testing.assert_close(o.double(), r.detach(), rtol=1e-5, atol=1e-5)
    empty = offsets.diff() == 0
    assert (out[0][empty] == 0).all() and (out[1][empty] == 0).all() and (out[2][empty] == 0).all()
    grads = torch.autograd.grad(out, leaves, [u.float() for u in upstream])
    ref_grads = torch.autograd.grad(ref, ref_leaves, upstream)
    for g32, g64 in zip(grads, ref_grads):
        torch.testing.assert_close(g32.double(), g64, rtol=1e-4, atol=1e-4)


def test_composite_packed_equals_composite(device):
    # Rays of equal length: the packed form of composite's [N, S] inputs.
    rays, samples = 37, 9
    densities, colors, t_starts, t_ends, _ = packed_samples([samples] * rays, 3, device)
    offsets = torch.arange(rays + 1, device=device) * samples
    deltas, depths = t_ends - t_starts, 0.5 * t_starts + 0.5 * t_ends
    leaves = [densities.clone().requires_grad_(), colors.clone().requires_grad_()]
    dense = [densities.view(rays, samples).clone().requires_grad_(),
             colors.view(rays, samples, 3).clone().requires_grad_()]
    color, opacity, depth, weights = la.composite_packed(*leaves, t_starts, t_ends, offsets)
    ref = la.composite(dense[0], dense[1], deltas.view(rays, samples),
                       depths.view(rays, samples))
    assert torch.equal(color, ref[0]) and torch.equal(weights, ref[1].reshape(-1))
    assert torch.equal(opacity, ref[2]) and torch.equal(depth, ref[3])
    upstream = [torch.rand(t.shape, device=device) for t in (color, opacity, depth, weights)]
    grads = torch.autograd.grad((color, opacity, depth, weights), leaves, upstream)
    ref_grads = torch.autograd.grad((ref[0], ref[2], ref[3], ref[1]), dense,
                                    [upstream[0], upstream[1], upstream[2],
                                     upstream[3].view(rays, samples)])
    assert torch.equal(grads[0], ref_grads[0].reshape(-1))
    assert torch.equal(grads[1], ref_grads[1].reshape(-1, 3))


def test_composite_packed_refuses_bad_input(device):
    inputs = list(packed_samples([2, 3], 0, device))
    cases = [(0, inputs[0][:4], ValueError, "colors must have shape"),
             (1, inputs[1].double(), TypeError, "colors must be a float32"),
             (4, inputs[4].int(), TypeError, "ray_offsets must be an int64"),
             (4, torch.tensor([0, 3, 2], device=device), ValueError, "ray_offsets must start at 0, never decrease"),
             (4, torch.tensor([0, 2, 6], device=device), ValueError, "ray_offsets must start at 0"),
             (4, torch.tensor([1, 2, 5], device=device), ValueError, "ray_offsets must start at 0")]
    for index, value, error, message in cases:
        args = list(inputs)
        args[index] = value
        with pytest.raises(error, match="composite_packed: " + message):
            la.composite_packed(*args)


# ---- visible_samples -----------------------------------------------------------

@pytest.mark.parametrize("threshold", [0.0, 0.05, 0.5, 1.0])
def test_visible_samples_keep_the_lit_prefix(threshold, device):
    counts = [0, 5, 30, 1, 17]
    densities, _, t_starts, t_ends, offsets = packed_samples(counts, 4, device)
    new_offsets, kept_starts, kept_ends, indices = la.visible_samples(
        densities, t_starts, t_ends, offsets, threshold)
    expected = []
    for a, b in zip(offsets[:-1].tolist(), offsets[1:].tolist()):
        alpha = 1 - torch.exp(-densities[a:b].double() * (t_ends[a:b] - t_starts[a:b]).double())
        T = torch.cumprod(torch.cat([alpha.new_ones(1), 1 - alpha]), 0)[:-1]
        if 0.0 < threshold < 1.0:  # the data keep clear of rounding ties
            assert not ((T - threshold).abs() < 1e-5).any()
        expected.extend(range(a, a + int((T >= threshold).cumprod(0).sum())))
    assert indices.tolist() == expected
    assert torch.equal(kept_starts, t_starts[indices]) and torch.equal(kept_ends, t_ends[indices])
    assert new_offsets[0] == 0 and new_offsets[-1] == len(expected)
    per_ray = torch.repeat_interleave(torch.arange(len(counts), device=device),
                                      offsets.diff())[indices]
    assert torch.equal(new_offsets.diff(), torch.bincount(per_ray, minlength=len(counts)))
    if threshold == 0.0:
        assert indices.tolist() == list(range(sum(counts)))


def test_visible_samples_refuses_bad_threshold(device):
    densities, _, t_starts, t_ends, offsets = packed_samples([2], 0, device)
    with pytest.raises(ValueError, match="visible_samples: threshold must lie in"):
        la.visible_samples(densities, t_starts, t_ends, offsets, 1.5)


# ---- operator conventions ------------------------------------------------------

def opcheck_cases(device):
    scene = random_scene(7, 40, (4, 5, 6), 0.5, device)
    packed = packed_samples([3, 0, 5], 0, device)
    grads = (torch.rand(3, 3, device=device), torch.rand(3, device=device),
             torch.rand(3, device=device), torch.rand(8, device=device))
    cascades = unbounded_scene(7, 40, 3, (4, 5, 6), 0.5, device)
    return [(torch.ops.lumivox.march_rays, (*scene, 0.05, True, 2, 3)),
            (torch.ops.lumivox.march_rays, (*cascades, 0.05, True, 2, 3, 0.1, 0.4)),
            (torch.ops.lumivox.march_rays, (*random_scene(7, 0, (2, 2, 2), 1.0, device), 0.1)),
            (torch.ops.lumivox.march_rays, (*cascades, 0.05, True, 2, 3, 0.1, 0.4, 3,
                                            la.march_rays_pyramid(cascades[4]))),
            (torch.ops.lumivox.march_rays_pyramid, (cascades[4],)),
            (torch.ops.lumivox.composite_packed,
             (packed[0].clone().requires_grad_(), packed[1].clone().requires_grad_(),
              *packed[2:])),
            (torch.ops.lumivox.composite_packed_backward, grads + packed),
            (torch.ops.lumivox.visible_samples, (packed[0], packed[2], packed[3], packed[4], 0.3))]


@pytest.mark.parametrize("index", range(8))
def test_opcheck(index, device):
    op, args = opcheck_cases(device)[index]
    torch.library.opcheck(op.default, args)


# ---- OccupancyGrid -------------------------------------------------------------

def ball(points):
    return (points.norm(dim=1) < 0.5).float() * 10.0


def test_occupancy_grid_update_and_state(device):
    grid = la.OccupancyGrid([-1, -1, -1, 1, 1, 1], resolution=16, update_every=2,
                            warmup_steps=4, fraction=0.5, seed=3, device=device)
    assert grid.occupancy.all() and grid.occupancy.shape == (16, 16, 16)
    assert not grid.update(ball, 1)
    assert grid.update(ball, 0)
    centres = (torch.stack(torch.meshgrid(*[torch.arange(16)] * 3, indexing="ij"), -1) + 0.5) \
        / 8 - 1
    radius = centres.norm(dim=-1).to(device)
    assert grid.occupancy[radius < 0.5 - 0.11].all()   # cells wholly inside the ball
    assert not grid.occupancy[radius > 0.5 + 0.11].any()
    # The state round trip: a restored grid continues exactly as the original.
    saved = {k: v.clone() if torch.is_tensor(v) else v for k, v in grid.state_dict().items()}
    other = la.OccupancyGrid([-1, -1, -1, 1, 1, 1], resolution=16, update_every=2,
                             warmup_steps=4, fraction=0.5, seed=99, device=device)
    other.load_state_dict(saved)
    noisy = lambda p: ball(p) * (p[:, 0] + 1.5)  # noqa: E731
    for step in (6, 8):
        grid.update(noisy, step)
        other.update(noisy, step)
    assert torch.equal(grid.density, other.density)
    assert torch.equal(grid.occupancy, other.occupancy)
    # After warmup only a fraction of cells is visited: the rest just decays.
    before = other.density.clone()
    other.update(lambda p: torch.zeros(p.shape[0], device=p.device), 10)
    assert torch.equal(other.density, before * other.decay)
    # The grid drives march_rays.
    origins = torch.tensor([[-2.0, 0.0, 0.0], [-2.0, 0.9, 0.9]], device=device)
    directions = torch.tensor([[1.0, 0, 0], [1.0, 0, 0]], device=device)
    offsets, t_starts, _ = la.march_rays(origins, directions, torch.zeros(2, device=device),
                                         torch.full((2,), 4.0, device=device), grid.occupancy,
                                         grid.aabb, 0.01)
    counts = offsets.diff().tolist()
    assert counts[1] == 0 and 90 <= counts[0] <= 130
