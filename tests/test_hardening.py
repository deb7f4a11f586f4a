"""Edge cases of lumivox_autograd's operators, each with the smallest input that
shows it: counts past the limits (with and without rays, eager and traced
alike), second derivatives, mixed and meta devices, huge expanded inputs,
sparse inputs, out-of-range ints, and float32 overflow inside the samplers."""
import os

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

import autograd_reference as ref
import lumivox
import lumivox_autograd as la
from backend import DEVICE, generator

ops = torch.ops.lumivox


def empty(*shape):
    """A tensor of that shape holding no elements (or sharing one, expanded)."""
    if 0 in shape:
        return torch.empty(shape, device=DEVICE)
    return torch.ones([1] * len(shape), device=DEVICE).expand(shape)


def fake_call(op, *args):
    """op traced through its fake implementation, as torch.compile runs it."""
    with FakeTensorMode() as mode:
        convert = lambda a: mode.from_tensor(a) if isinstance(a, torch.Tensor) else (  # noqa: E731
            [convert(t) for t in a] if isinstance(a, list) else a)
        return op(*[convert(a) for a in args])


def composite_inputs(n, s):
    return empty(n, s), empty(n, s, 3), empty(n, s), empty(n, s)


def composite_grads(n, s):
    return empty(n, 3), empty(n, s), empty(n), empty(n)


# ---- counts past the limits: bounded before they are multiplied or added,
# refused with or without rays, by the operator and its fake alike ---------

COUNT_CASES = [
    # Products and sums that overflow 64 bits.
    (ops.stratified_depths, (empty(4), empty(4), 2**62), "num_samples is"),
    (ops.importance_depths, (empty(4, 3), empty(4, 2), 2**62), "num_samples is"),
    (ops.merge_depths, (empty(0, 2**62), empty(0, 2**62)), "A = size 1 of coarse"),
    (ops.mlp_network, (empty(0, 2**62), empty(0, 2**62), []), "size 1 of input_a"),
    (ops.mlp_network, (empty(2**33, 2**29), empty(2**33, 2**29), []), "M = size 0 of input_a"),
    (ops.mlp_network, (empty(2**31 - 1, 2**29), empty(2**31 - 1, 2**29), []), "joined input"),
    # Zero rays: the same counts are refused.
    (ops.stratified_depths, (empty(0), empty(0), 2**32), "num_samples is"),
    (ops.stratified_depths, (empty(0), empty(0), 2**31), "num_samples is"),
    (ops.importance_depths, (empty(0, 3), empty(0, 2), 2**32), "num_samples is"),
    (ops.importance_depths, (empty(0, 2**32 + 1), empty(0, 2**32), 4), "S = size 1 of weights"),
    (ops.merge_depths, (empty(0, 2**30), empty(0, 2**30)), "A \\+ B"),
    (ops.composite, composite_inputs(0, 2**32), "S \\* 3"),
    (ops.composite_backward, (*composite_grads(0, 2**32), *composite_inputs(0, 2**32)),
     "S \\* 3"),
    (ops.positional_encoding, (empty(0, 3), 2**30), "output width"),
]


@pytest.mark.parametrize("traced", [False, True], ids=["eager", "fake"])
@pytest.mark.parametrize("op, args, match", COUNT_CASES)
def test_counts_past_the_limits_are_refused(op, args, match, traced):
    with pytest.raises(ValueError, match=match):
        fake_call(op, *args) if traced else op(*args)


@pytest.mark.parametrize("op, args, shape", [
    (ops.stratified_depths, (empty(0), empty(0), 2**31 - 1), (0, 2**31 - 1)),
    (ops.merge_depths, (empty(0, 2**30), empty(0, 2**30 - 1)), (0, 2**31 - 1)),
    (ops.importance_depths, (empty(0, 2**31 - 1), empty(0, 2**31 - 2), 5), (0, 5)),
])
def test_counts_at_the_limits_give_the_same_shape_eager_and_traced(op, args, shape):
    assert op(*args).shape == fake_call(op, *args).shape == shape


# ---- second derivatives are refused, never a silent wrong value ----------

def encoding_case(x):
    return la.positional_encoding(x[0], 3)


def network_case(x):
    return la.mlp_network(x[0], x[1], [x[2]], last_relu=False)


SECOND_DERIVATIVE_CASES = [
    (encoding_case, [(4, 2)]),
    (network_case, [(4, 2), (4, 1), (3, 5)]),
    (lambda x: la.volume_rendering(*x), [(2, 3), (2, 3, 3), (2, 3)]),
    (lambda x: la.rendering_loss(*x), [(2, 3), (2, 3)]),
    (lambda x: sum(o.sum() for o in la.composite(*x)), [(2, 3), (2, 3, 3), (2, 3), (2, 3)]),
    (lambda x: la.sh_encoding(x[0], 3).square(), [(4, 3)]),
    (lambda x: sum(o.square().sum() for o in la.composite_packed(
        x[0], x[1], torch.arange(5.0, device=DEVICE), torch.arange(5.0, device=DEVICE) + 0.5,
        torch.tensor([0, 2, 5], device=DEVICE))),
     [(5,), (5, 3)]),
]


@pytest.mark.parametrize("forward, shapes", SECOND_DERIVATIVE_CASES)
def test_second_derivatives_are_refused(forward, shapes):
    g = generator(0)
    leaves = [torch.rand(s, generator=g, device=DEVICE).requires_grad_() for s in shapes]
    out = forward(leaves)
    first = torch.autograd.grad(out.sum(), leaves, retain_graph=True)
    again = torch.autograd.grad(out.sum(), leaves, create_graph=True)
    for a, b in zip(first, again):
        assert ref.same_bits(a, b.detach())  # create_graph changes no first derivative
    with pytest.raises(RuntimeError, match="cannot be differentiated"):
        torch.autograd.grad(sum(g.sum() for g in again), leaves, allow_unused=True)


# ---- mixed devices, meta included: refused by every operator -------------

def meta(*shape):
    return torch.ones(shape, device="meta")


def dev(*shape):
    return torch.ones(shape, device=DEVICE)


MIXED_DEVICE_CASES = [
    (ops.hierarchical_sampling, (torch.tensor([1.0, 2.0, 3.0], device=DEVICE), meta(3), 4)),
    (ops.hierarchical_sampling, (meta(3), dev(3), 2**32)),
    (ops.mlp_network_backward, (dev(3, 2), dev(3, 4), dev(3, 1), [dev(5, 2)], [meta(3, 2)],
                                True)),
    (ops.mlp_network_layers, (dev(3, 4), dev(3, 1), [meta(5, 2)])),
    (ops.stratified_depths, (dev(3), meta(3), 2)),
    (ops.importance_depths, (meta(3, 3), dev(3, 2), 2)),
    (ops.merge_depths, (dev(2, 2), meta(2, 2))),
    (ops.composite, (dev(2, 2), dev(2, 2, 3), meta(2, 2), dev(2, 2))),
    (ops.composite_backward, (meta(2, 3), dev(2, 2), dev(2), dev(2), dev(2, 2), dev(2, 2, 3),
                              dev(2, 2), dev(2, 2))),
    (ops.positional_encoding_backward, (dev(2, 12), dev(2, 3), meta(2, 12), 2)),
    (ops.volume_rendering, (dev(2, 2), meta(2, 2, 3), dev(2, 2))),
    (ops.rendering_loss_backward, (meta(1), dev(2, 2), dev(2, 2))),
]


@pytest.mark.parametrize("op, args", MIXED_DEVICE_CASES)
def test_mixed_devices_are_refused(op, args):
    with pytest.raises(RuntimeError, match="must be on"):
        op(*args)


# ---- huge expanded inputs: read in blocks of rays, not copied whole ------

def test_composite_of_non_dense_inputs_matches_its_dense_copy():
    # 2^22 samples per input span two blocks of rays, the second short; every
    # input is a view (stride 0 along samples or rays, or transposed) and
    # rays differ, so a block read or written at the wrong rays shows.
    n, s = 1000, 4200
    g = generator(1)
    views = [torch.rand(n, 1, generator=g, device=DEVICE).mul(0.01).expand(n, s),
             torch.rand(n, 1, 3, generator=g, device=DEVICE).expand(n, s, 3),
             torch.rand(1, s, generator=g, device=DEVICE).expand(n, s),
             torch.rand(s, n, generator=g, device=DEVICE).cumsum(0).t()]
    leaves = ([t.requires_grad_() for t in views],
              [t.contiguous().requires_grad_() for t in views])
    outs = [la.composite(*x) for x in leaves]
    for a, b in zip(*outs):
        assert ref.same_bits(a.detach(), b.detach())
    probes = [torch.rand(o.shape, generator=g, device=DEVICE) for o in outs[1]]
    grads = [torch.autograd.grad(outs[i], leaves[i], probes) for i in range(2)]
    for a, b in zip(*grads):
        assert ref.same_bits(a, b)


def test_results_beyond_the_machines_memory_raise_instead_of_being_killed():
    # 2^31 - 256 empty rays: colour, opacity and depth need 40 GiB.
    n = 2**31 - 256
    with open("/proc/meminfo") as f:
        available = next(int(l.split()[1]) * 1024 for l in f if l.startswith("MemAvailable"))
    if DEVICE.type != "cpu" or available > 5 * 4 * n:
        pytest.skip("checks the host backend on a machine with less than 40 GiB available")
    with pytest.raises(torch.OutOfMemoryError, match="composite: the results"):
        la.composite(*composite_inputs(n, 0))


# ---- smaller faults ------------------------------------------------------

def ones(*shape):
    return torch.ones(shape, device=DEVICE)


@pytest.mark.filterwarnings("ignore:Sparse CSR tensor support is in beta")
@pytest.mark.parametrize("layout", ["sparse_coo", "sparse_csr"])
@pytest.mark.parametrize("shape, call, arg", [
    ((2, 3), lambda t: la.positional_encoding(t, 2), "input"),
    ((3,), lambda t: la.stratified_depths(t, ones(3), 2), "near"),
    ((2, 3), lambda t: la.importance_depths(ones(2, 4), t, 2), "weights"),
    ((2, 3), lambda t: la.merge_depths(ones(2, 1), t), "fine"),
    ((2, 2), lambda t: la.composite(t, ones(2, 2, 3), ones(2, 2), ones(2, 2)), "densities"),
    ((3, 2), lambda t: la.mlp_network(ones(2, 1), ones(2, 2), [t]), "weights\\[0\\]"),
    ((2, 3), lambda t: la.rendering_loss(ones(2, 3), t), "ground_truth_image"),
])
def test_sparse_inputs_are_type_errors_naming_the_argument(shape, call, arg, layout):
    if layout == "sparse_csr" and len(shape) != 2:
        pytest.skip("a CSR tensor is 2-D")
    t = ones(*shape)
    t = t.to_sparse() if layout == "sparse_coo" else t.to_sparse_csr()
    with pytest.raises(TypeError, match=f"{arg} must be a dense"):
        call(t)


@pytest.mark.parametrize("kwargs, match", [
    ({"seed": 2**63}, "seed is 9223372036854775808, outside the 64-bit int range"),
    ({"seed": -2**63 - 1}, "seed is -9223372036854775809, outside"),
    ({"offset": 2**64}, "offset must lie in 0 ... 2\\^32 - 1 = 4294967295, got 18446744073709551616"),
    ({"offset": -1}, "offset must lie in"),
])
@pytest.mark.parametrize("sampler, args", [
    (la.stratified_depths, (ones(2) - 1, ones(2), 3)),
    (la.importance_depths, (ones(2, 3).cumsum(1), ones(2, 2), 3)),
])
def test_seed_and_offset_out_of_range_are_named(sampler, args, kwargs, match):
    with pytest.raises(ValueError, match=match):
        sampler(*args, **kwargs)
    sampler(*args, seed=-2**63, offset=2**32 - 1)  # the ends of the ranges are taken


def test_encoding_past_float32_exponents_is_nan_as_lumivoxs():
    # 2^128 is +inf in float32: L = 129 keeps frequencies 0 ... 127 exact and
    # makes frequency 128's columns NaN, even at x = 0, exactly as lumivox's
    # own encoding defines them.
    x = torch.zeros(1, 1, device=DEVICE).requires_grad_()
    out = la.positional_encoding(x, 129)
    assert ref.same_bits(out.detach(), lumivox.positional_encoding_cuda(x.detach(), 129))
    assert (out[0, 0:256:2] == 0).all() and (out[0, 1:256:2] == 1).all()
    assert out[0, 256:].isnan().all()
    assert fake_call(ops.positional_encoding, x.detach(), 129).shape == out.shape
    (grad,) = torch.autograd.grad(out[:, :256].sum(), x)
    assert grad.isnan().all()  # what the NaN columns pass on, as PyTorch's sin(x * inf) would


def test_importance_weights_near_float32_max_keep_their_distribution():
    # Two intervals of equal weight 3e38: the sum overflows float32 unless
    # the ray's weights are scaled; the other ray's bits do not change.
    edges = torch.tensor([[0.0, 1.0, 2.0], [0.0, 1.0, 2.0]], device=DEVICE)
    huge = torch.tensor([[3e38, 3e38], [1.0, 3.0]], device=DEVICE)
    plain = torch.tensor([[1.0, 1.0], [1.0, 3.0]], device=DEVICE)
    got = la.importance_depths(edges, huge, 8, stratified=True)
    want = la.importance_depths(edges, plain, 8, stratified=True)
    assert (got[0] < 1).sum() == 4 and (got[0] > 1).sum() == 4
    torch.testing.assert_close(got[0], want[0], rtol=1e-5, atol=1e-5)
    assert ref.same_bits(got[1], want[1])


@pytest.mark.parametrize("near, far", [(-3e38, 3e38), (-float("inf"), 0.0), (0.0, float("inf"))])
def test_stratified_bounds_whose_span_overflows_give_nan_rows(near, far):
    # The bounds are not read back to the host (that would wait on a GPU):
    # such a ray gets NaN depths, as a ray with near > far does; others keep theirs.
    depths = la.stratified_depths(torch.tensor([0.0, near], device=DEVICE),
                                  torch.tensor([1.0, far], device=DEVICE), 4)
    assert depths[0].isfinite().all() and depths[1].isnan().all()
    # The largest spans that fit still give finite depths.
    depths = la.stratified_depths(torch.tensor([-1.7e38], device=DEVICE),
                                  torch.tensor([1.7e38], device=DEVICE), 4)
    assert depths.isfinite().all()


# ---- the gradients' accuracy: exact for the float32 forward --------------
# Against float64 autograd of the exact formulas the gradients can differ by
# a large fraction of their largest element where float32 changes the
# function itself (measured: 0.95 for densities whose alpha rounds to 1; 0.19
# for a network whose pre-activations cancel to 1e-5 of their terms).
# Against float64 autograd at the float32 forward's own values they agree
# within 1e-5 of each gradient's largest element (measured: 1.5e-7 and 6e-7).

def compositing_at_float32_alpha(densities, colors, deltas):
    """ref.compositing with alpha rounded as float32 rounds it, its
    derivative that of the exact alpha."""
    n, s = densities.shape
    e = torch.exp(-densities * deltas)
    alpha = 1 - e
    alpha = alpha + ((1 - e.float()).double() - alpha).detach()
    factors = torch.cat([alpha.new_ones(n, 1), (1 - alpha + 1e-10)[:, :-1]], 1)
    return ((torch.cumprod(factors, 1) * alpha)[..., None] * colors).sum(1)


@pytest.mark.parametrize("fn", [la.volume_rendering,
                                lambda d, c, dl: la.composite(d, c, dl, torch.zeros_like(d))[0]],
                         ids=["volume_rendering", "composite"])
def test_compositing_gradients_where_alpha_rounds_to_one(fn):
    # Every ray is opaque at its first sample (sigma * delta 20 ... 30): in
    # float32 alpha is 1 and the light behind passes 1e-10, not e^-20.
    g = generator(3)
    densities = torch.rand(64, 32, generator=g, device=DEVICE) * 2
    densities[:, 0] = 40 + torch.rand(64, generator=g, device=DEVICE) * 20
    colors = torch.rand(64, 32, 3, generator=g, device=DEVICE)
    deltas = torch.full((64, 32), 0.5, device=DEVICE)
    grad = torch.randn(64, 3, generator=g, device=DEVICE)
    leaves = [t.clone().requires_grad_() for t in (densities, colors, deltas)]
    ours = torch.autograd.grad(fn(*leaves), leaves, grad)
    exact = ref.float64_gradients(ref.compositing, (densities, colors, deltas), grad)
    at_float32 = ref.float64_gradients(compositing_at_float32_alpha, (densities, colors, deltas),
                                       grad)
    assert (ours[0].double() - exact[0]).abs().max() > 0.1 * exact[0].abs().max()
    for o, e in zip(ours, at_float32):
        ref.assert_float32_accurate(o, e)


def test_network_gradients_where_pre_activations_cancel():
    # Layer 0's pre-activations are u.v - (u + 1e-4 r).v: 1e-5 of their terms.
    g = generator(4)
    randn = lambda *shape: torch.randn(shape, generator=g, device=DEVICE)  # noqa: E731
    u, v = randn(256, 32), randn(32, 32) / 8
    a = torch.cat([u, u + 1e-4 * randn(256, 32)], 1)
    b = randn(256, 1) * 1e-4
    weights = [torch.cat([v, -v, randn(1, 32) / 8]), randn(32, 16) / 4]
    grad = randn(256, 16)
    leaves = [t.clone().requires_grad_() for t in (a, b, *weights)]
    out = la.mlp_network(leaves[0], leaves[1], leaves[2:], last_relu=False)
    ours = torch.autograd.grad(out, leaves, grad)
    exact = ref.float64_gradients(lambda a, b, *w: ref.network(a, b, list(w), False),
                                  (a, b, *weights), grad)
    assert (ours[0].double() - exact[0]).abs().max() > 0.01 * exact[0].abs().max()
    # The backward in float64 from lumivox's own layer outputs and ReLU masks.
    hidden = ops.mlp_network_layers(a, b, weights, False)[0].double()
    dz0 = (grad.double() @ weights[1].double().t()) * (hidden > 0)
    x0 = torch.cat([a, b], 1).double()
    dx0 = dz0 @ weights[0].double().t()
    for o, e in zip(ours, (dx0[:, :64], dx0[:, 64:], x0.t() @ dz0, hidden.t() @ grad.double())):
        ref.assert_float32_accurate(o, e)


# ---- marching, packed rays and the occupancy grid ------------------------

def available_memory():
    with open("/proc/meminfo") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("MemAvailable"))


def march_at_the_far_face(cells, occupied):
    """One ray along -x whose first sample's midpoint is exactly the box's
    high x face, through a grid of `cells` x 1 x 1 with only cell `occupied`
    (negative: from the end) occupied.  Returns the ray's sample count."""
    occupancy = torch.zeros(cells, 1, 1, dtype=torch.bool, device=DEVICE)
    occupancy[occupied] = True
    h = 2.0 ** -10  # midpoint 0.5 * (-h/2) + 0.5 * (h/2) = 0 exactly: p = 1
    t = lambda *v: torch.tensor(v, device=DEVICE)  # noqa: E731
    offsets, _, _ = la.march_rays(t([1.0, 0.5, 0.5]), t([-1.0, 0.0, 0.0]), t(-h / 2), t(h),
                                  occupancy, t(0.0, 0, 0, 1, 1, 1), h)
    return int(offsets[-1])


# A point on the high face is in the last cell.  The float32 clamp to R - 1
# rounded R - 1 to R - 2 at 2^24 + 2 cells, and to R (outside the grid) at
# 2^31 - 2; at 2^31 - 1 cells the grid's halving overflowed.
LONG_AXIS_CASES = [2**24 + 2, 2**31 - 2, 2**31 - 1]


@pytest.mark.parametrize("cells", LONG_AXIS_CASES)
@pytest.mark.parametrize("occupied, kept", [(-1, 1), (-2, 0)], ids=["last", "before_last"])
def test_march_a_long_axis_clamps_to_its_last_cell(cells, occupied, kept):
    if cells > 2**30:
        # The grid and its coarser levels take 4 GiB, and building them
        # about 30 s on an idle core (160 s measured on a loaded machine).
        if not os.environ.get("LUMIVOX_LONG_TESTS"):
            pytest.skip("axes of 2^31 cells take minutes; set LUMIVOX_LONG_TESTS=1 to run them")
        if available_memory() < 8 * 2**30:
            pytest.skip("needs 8 GiB of available memory")
    assert march_at_the_far_face(cells, occupied) == kept


def one_ray(origin, direction, near, far):
    t = lambda *v: torch.tensor([v], device=DEVICE)  # noqa: E731
    return t(*origin), t(*direction), torch.tensor([near], device=DEVICE), \
        torch.tensor([far], device=DEVICE)


@pytest.mark.parametrize("origin", [(-2.0, 0.1, 0.2), (0.0, 0.1, 0.2), (0.5, 0.5, 0.5)],
                         ids=["outside", "inside", "inside_near_the_exit"])
def test_march_refuses_a_step_too_small_for_the_ray_wherever_it_starts(origin):
    # Steps of 1e-25 over [0, 4]: more than 2^62 of them, past where the
    # walk can count, so the box is reached (or left) beyond its reach.
    occupancy = torch.ones(2, 2, 2, dtype=torch.bool, device=DEVICE)
    aabb = torch.tensor([-1.0, -1, -1, 1, 1, 1], device=DEVICE)
    with pytest.raises(ValueError, match="march_rays: the rays hold .* samples or more"):
        la.march_rays(*one_ray(origin, (1.0, 0.0, 0.0), 0.0, 4.0), occupancy, aabb, 1e-25)


def test_march_a_tiny_step_still_marches_a_ray_that_leaves_the_box_in_reach():
    # Left the box long before the 2^62nd step: no samples, and no refusal.
    occupancy = torch.ones(2, 2, 2, dtype=torch.bool, device=DEVICE)
    aabb = torch.tensor([-1.0, -1, -1, 1, 1, 1], device=DEVICE)
    offsets, _, _ = la.march_rays(*one_ray((0.0, 5.0, 0.0), (1.0, 0.0, 0.0), 0.0, 4.0),
                                  occupancy, aabb, 1e-25)
    assert offsets.tolist() == [0, 0]


def test_march_refuses_samples_beyond_the_machines_memory():
    # One ray of about 2 * 10^9 steps of 1e-9 through an occupied box: 15 GiB
    # of t_starts and t_ends, refused from the count before any is written.
    if DEVICE.type != "cpu" or available_memory() > 14 * 2**30:
        pytest.skip("checks the host backend on a machine with less than 14 GiB available")
    occupancy = torch.ones(1, 1, 1, dtype=torch.bool, device=DEVICE)
    aabb = torch.tensor([-1.0, -1, -1, 1, 1, 1], device=DEVICE)
    with pytest.raises(torch.OutOfMemoryError, match="march_rays: the samples' t_starts"):
        la.march_rays(*one_ray((-1.0, 0.0, 0.0), (1.0, 0.0, 0.0), 0.0, 2.0), occupancy, aabb,
                      1e-9)


def zero_offsets(rays):
    """Offsets of `rays` rays without samples, in one shared int64 element."""
    return torch.zeros(1, dtype=torch.int64, device=DEVICE).expand(rays + 1)


@pytest.mark.parametrize("call, match", [
    (lambda o: la.composite_packed(empty(0), empty(0, 3), empty(0), empty(0), o),
     "composite_packed: the results"),
    (lambda o: la.visible_samples(empty(0), empty(0), empty(0), o), "visible_samples: the per-ray"),
])
def test_packed_rays_beyond_the_machines_memory_raise_without_copying_the_offsets(call, match):
    # 2^31 - 256 rays: the results need 40 GiB (composite_packed) and the
    # per-ray counts 48 GiB (visible_samples), refused before the offsets'
    # 2^31 values are read (and never copied whole when they are).
    if DEVICE.type != "cpu" or available_memory() > 40 * 2**30:
        pytest.skip("checks the host backend on a machine with less than 40 GiB available")
    with pytest.raises(torch.OutOfMemoryError, match=match):
        call(zero_offsets(2**31 - 256))


@pytest.mark.parametrize("offsets", [[0, 2, 1, 3], [1, 1, 3], [0, 1, 2]],
                         ids=["decreasing", "not_from_zero", "not_ending_at_m"])
def test_packed_offsets_are_checked_across_slices(offsets):
    # A decrease at the last pair of a long offsets tensor is found too.
    long = torch.tensor(offsets, device=DEVICE)
    if offsets == [0, 2, 1, 3]:
        long = torch.cat([torch.zeros(5 << 20, dtype=torch.int64, device=DEVICE), long])
    m = 3
    with pytest.raises(ValueError, match="ray_offsets must start at 0, never decrease"):
        la.composite_packed(ones(m), ones(m, 3), ones(m), ones(m), long)


@pytest.mark.parametrize("kwargs, match", [
    (dict(update_every=0), "update_every must be an int of at least 1"),
    (dict(update_every=2.5), "update_every must be an int"),
    (dict(warmup_steps=-1), "warmup_steps must be an int of at least 0"),
    (dict(threshold=float("nan")), "threshold must be a finite number"),
    (dict(decay=float("nan")), "decay must lie in \\[0, 1\\]"),
    (dict(decay=1.5), "decay must lie in \\[0, 1\\]"),
    (dict(fraction=float("nan")), "fraction must lie in"),
    (dict(aabb=[-1, -1, -float("inf"), 1, 1, 1]), "aabb must be .*finite"),
    (dict(aabb=[-1, -1, -1, 1, float("inf"), 1]), "aabb must be .*finite"),
])
def test_occupancy_grid_refuses_bad_settings(kwargs, match):
    with pytest.raises(ValueError, match="OccupancyGrid: " + match):
        la.OccupancyGrid(**{"aabb": [-1, -1, -1, 1, 1, 1], "resolution": 4, **kwargs})


def test_occupancy_grid_keeps_a_cell_with_a_nan_density_until_it_reads_a_number():
    grid = la.OccupancyGrid([-1, -1, -1, 1, 1, 1], resolution=4, update_every=1,
                            warmup_steps=10, device=DEVICE)
    values = iter([float("nan"), 0.0, 5.0])  # the first cell's density, update after update

    def density(points):
        d = torch.zeros(points.shape[0], device=points.device)
        d[1:4] = 1.0  # three dense cells; the rest empty
        d[0] = next(values)
        return d

    grid.update(density, 0)
    occupied = grid.occupancy.reshape(-1)
    # The NaN cell is occupied and the NaN does not spoil the others' mean.
    assert occupied[:4].tolist() == [True] * 4 and not occupied[4:].any()
    grid.update(density, 1)  # a number replaces the NaN: empty again
    assert grid.occupancy.reshape(-1)[:4].tolist() == [False, True, True, True]
    grid.update(density, 2)
    assert bool(grid.occupancy.reshape(-1)[0])


# ---- the hash grid without features ---------------------------------------

def hash_grid_levels_outside(levels, base, scale):
    """The first level whose resolution is outside 1 ... 2^21, level by level."""
    for level in range(levels):
        if not 1 <= (base * scale ** level) // 1 <= 2**21:
            return level
    return None


@pytest.mark.parametrize("traced", [False, True], ids=["eager", "fake"])
@pytest.mark.parametrize("levels, base, scale", [
    (2**28, 1.0, 1.0),          # the zero-byte table that used to cost seconds and a GiB
    (2**24, 16.0, 2.0),         # level 18 reaches 2^22
    (2**24, 2.0**21, 0.5),      # falling: level 22 reaches 1/2
    (40, 16.0, 1.3),            # level 31 passes 2^21
    (5, 16.0, -1.0),            # level 1 is negative
    (3, 16.0, float("nan")),
    (2, 0.5, 2.0),              # level 0 is 0
])
def test_hash_grid_without_features_checks_every_level_without_visiting_them(levels, base, scale,
                                                                              traced):
    if traced:  # FakeTensorMode's conversion of the table alone takes seconds at 2^28 levels
        levels = min(levels, 2**24)
    points, table = empty(3, 3), torch.empty(levels, 1, 0, device=DEVICE)
    call = (lambda: fake_call(ops.hash_grid_encoding, points, table, base, scale)) if traced \
        else (lambda: la.hash_grid_encoding(points, table, base, scale))
    first = hash_grid_levels_outside(min(levels, 64), base, scale)
    if first is None:
        assert call().shape == (3, 0)
    else:
        with pytest.raises(ValueError, match=f"hash_grid_encoding: level {first}'s resolution"):
            call()


# ---- checkpoints handed over by a user ---------------------------------------

@pytest.fixture
def grid_checkpoint_parts():
    """A small grid field's checkpoint contents: the dict save_checkpoint writes."""
    from lumivox_app.field import grid, model

    config = {"model": "grid", "engine": "lumivox", "frequencies": 4, "hidden": 32, "layers": 2,
              "grid": dict(grid.default_config(), levels=2, log2_table=8, hidden=8,
                           occupancy_resolution=4)}
    field = model.make_field(config)
    occupancy = grid.occupancy_grid(config["grid"])
    return {"config": config, "step": 3, "state_dict": field.state_dict(),
            "occupancy": occupancy.state_dict()}


class RunsCode:
    """Pickles to a call of os.system: loading it must not run it."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


def relabelled(parts, **config):
    return {**parts, "config": {**parts["config"], **config}}


def with_grid(parts, **grid_config):
    return relabelled(parts, grid={**parts["config"]["grid"], **grid_config})


CHECKPOINT_CASES = [
    ("empty", lambda parts, path: path.write_bytes(b""), "not a readable checkpoint"),
    ("truncated", lambda parts, path: (torch.save(parts, path),
                                       path.write_bytes(path.read_bytes()[:3000])),
     "not a readable checkpoint"),
    ("missing", lambda parts, path: None, "no such file"),
    ("plain_state_dict", lambda parts, path: torch.save(parts["state_dict"], path),
     "not a lumivox-train checkpoint.*plain state_dict"),
    ("grid_labelled_dense", lambda parts, path: torch.save(relabelled(parts, model="dense"), path),
     "weights do not fit the dense model .*missing layers.0.*unexpected colour_layers.0"),
    ("table_larger_than_stored", lambda parts, path: torch.save(with_grid(parts, log2_table=24),
                                                                path),
     "config asks for table of shape \\[2, 16777216, 2\\]"),
    ("table_beyond_31_bits", lambda parts, path: torch.save(with_grid(parts, log2_table=40), path),
     "log2_table = 40, above 31"),
    ("occupancy_of_another_size", lambda parts, path: torch.save(
        with_grid(parts, occupancy_resolution=8), path), "occupancy density should be"),
    ("unknown_model", lambda parts, path: torch.save(relabelled(parts, model="mesh"), path),
     "model 'mesh', neither"),
    ("step_not_int", lambda parts, path: torch.save({**parts, "step": "3"}, path),
     "'step' must be an int"),
    ("code_in_the_pickle", lambda parts, path: torch.save(
        {**parts, "extra": RunsCode(path.with_suffix(".ran"))}, path), "refused"),
]


@pytest.mark.host_tensors
@pytest.mark.parametrize("name, write, match", CHECKPOINT_CASES,
                         ids=[c[0] for c in CHECKPOINT_CASES])
def test_bad_checkpoints_raise_one_line_naming_the_file(name, write, match, grid_checkpoint_parts,
                                                        tmp_path):
    from lumivox_app.field import model

    path = tmp_path / "checkpoint.pt"
    write(grid_checkpoint_parts, path)
    with pytest.raises(model.CheckpointError) as info:
        model.load_checkpoint(path)
    message = str(info.value)
    assert message.startswith(f"{path}: ") and "\n" not in message
    assert __import__("re").search(match, message), message
    assert not path.with_suffix(".ran").exists()  # the crafted pickle ran nothing


@pytest.mark.host_tensors
@pytest.mark.parametrize("config", [
    {"model": "grid", "grid": {"levels": 3, "features": 2, "log2_table": 6, "hidden": 8,
                               "geometry_features": 5, "base_resolution": 4,
                               "finest_resolution": 32}},
    {"model": "dense", "engine": "lumivox", "frequencies": 3, "hidden": 16, "layers": 2},
    {"model": "dense", "engine": "torch", "frequencies": 3, "hidden": 16, "layers": 3},
], ids=["grid", "dense_lumivox", "dense_torch"])
def test_checkpoint_shapes_from_the_config_are_those_of_the_model_built(config):
    from lumivox_app.field import model

    built = {k: tuple(v.shape) for k, v in model.make_field(config).state_dict().items()}
    assert model.expected_shapes(config) == built


@pytest.mark.host_tensors
def test_a_good_checkpoint_still_loads(grid_checkpoint_parts, tmp_path):
    from lumivox_app.field import model

    path = tmp_path / "checkpoint.pt"
    torch.save(grid_checkpoint_parts, path)
    field, occupancy, config = model.load_checkpoint(path)
    assert config["step"] == 3 and occupancy.occupancy.shape == (4, 4, 4)
    assert torch.equal(field.table, grid_checkpoint_parts["state_dict"]["table"])


@pytest.mark.host_tensors
@pytest.mark.parametrize("command", [["lumivox_app.training.train", "--render"],
                                     ["lumivox_app.viewer.view"]], ids=["train", "view"])
def test_commands_show_a_bad_checkpoint_in_one_line(command, tmp_path):
    import subprocess
    import sys

    path = tmp_path / "broken.pt"
    path.write_bytes(b"PK\x03\x04 not really")
    proc = subprocess.run([sys.executable, "-m", *command, str(path)], capture_output=True,
                          text=True, env={**os.environ, "OMP_NUM_THREADS": "1"})
    name = "lumivox-train" if "train" in command[0] else "lumivox-view"
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr.strip().splitlines() == [proc.stderr.strip()], proc.stderr
    assert proc.stderr.startswith(f"{name}: error: checkpoint {path}: not a readable checkpoint"), \
        proc.stderr
