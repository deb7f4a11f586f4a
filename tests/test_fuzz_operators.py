"""Seeded fuzzing of lumivox_autograd's operators, forward and backward.

Each round builds a call of one operator with small random shapes and then
perhaps spoils one argument: another dtype, a meta or sparse tensor, a shape
off by one, a strided, transposed or expanded view, extreme values, or a
count at or past the 32- and 64-bit limits (with and without rays).  Then:

- the call returns results of the documented shapes, or raises a clean
  ValueError, TypeError, RuntimeError or IndexError naming the function;
  a spoiled argument that must be refused is refused;
- a view gives the bits its dense copy gives;
- whatever the eager call returns, the fake implementation (what
  torch.compile traces) returns with the same shapes, and whatever the fake
  refuses, the eager call refuses;
- gradients come back with the inputs' shapes, and a gradient made with
  create_graph=True refuses to be differentiated again.

The round count is fixed and the generator seeded, so a run is repeatable;
it stays within seconds on the sanitized build.
"""
import math
import random

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

import lumivox_autograd as la
from backend import DEVICE, generator

ROUNDS = 1500
CLEAN_ERRORS = (ValueError, TypeError, RuntimeError, IndexError)
LOSS_MESSAGE = "Images must have the same dimensions"
SIZES = [0, 1, 1, 2, 3, 5, 17]
# Each refused whatever the other sizes (2^31 - 1 itself is valid with one ray
# and would allocate 8 GB).
HUGE_COUNTS = [-1, 2**31, 2**32, 2**62, 2**63, 2**64]
EXTREMES = [0.0, -0.0, 1e-40, 3e38, -3e38, math.inf, -math.inf, math.nan]


class Call:
    """One operator call: its tensors and ints, and what it must do."""

    def __init__(self, stem, op, args, make_result_shapes, differentiable=(), fn=None):
        self.stem = stem                      # every error message names it
        self.op = op                          # the torch.ops overload (traced through its fake)
        self.fn = fn or op                    # what a user calls
        self.args = list(args)
        self.shapes = make_result_shapes      # args -> expected result shapes
        self.differentiable = differentiable  # indices of differentiable tensors
        self.must_fail = False
        self.view = False                     # an argument became a strided view
        self.fake_ok = True                   # the fake path applies (no meta, no sparse)
        self.counts = False                   # a count or size went past a limit


def rand(rng, *shape):
    return torch.rand(shape, generator=generator(rng.randrange(2**31)), device=DEVICE)


def sorted_rows(rng, n, k, scale=4.0):
    return (rand(rng, n, k) * scale).sort(dim=1).values


def stratified_call(rng):
    n, s = rng.choice(SIZES), rng.choice(SIZES)
    near = rand(rng, n)
    args = [near, near + rand(rng, n) * 3, s, rng.random() < 0.5, rng.randrange(-2**63, 2**63),
            rng.randrange(2**32)]
    return Call("stratified_depths", torch.ops.lumivox.stratified_depths, args,
                lambda a: [(a[0].shape[0], a[2])], fn=la.stratified_depths)


def importance_call(rng):
    n, s, k = rng.choice(SIZES), rng.choice(SIZES[1:]), rng.choice(SIZES)
    args = [sorted_rows(rng, n, s + 1), rand(rng, n, s), k, rng.random() < 0.5,
            rng.randrange(-2**63, 2**63), rng.randrange(2**32)]
    return Call("importance_depths", torch.ops.lumivox.importance_depths, args,
                lambda a: [(a[1].shape[0], a[2])], fn=la.importance_depths)


def merge_call(rng):
    n, a, b = rng.choice(SIZES), rng.choice(SIZES), rng.choice(SIZES)
    return Call("merge_depths", torch.ops.lumivox.merge_depths,
                [sorted_rows(rng, n, a), sorted_rows(rng, n, b)],
                lambda x: [(x[0].shape[0], x[0].shape[1] + x[1].shape[1])], fn=la.merge_depths)


def composite_call(rng):
    n, s = rng.choice(SIZES), rng.choice(SIZES)
    args = [rand(rng, n, s) * 5, rand(rng, n, s, 3), rand(rng, n, s) * 0.5,
            sorted_rows(rng, n, s)]
    return Call("composite", torch.ops.lumivox.composite, args,
                lambda a: [(a[0].shape[0], 3), tuple(a[0].shape), (a[0].shape[0],),
                           (a[0].shape[0],)], differentiable=(0, 1, 2, 3), fn=la.composite)


def encoding_call(rng):
    n, d, L = rng.choice(SIZES), rng.choice(SIZES), rng.choice([0, 1, 2, 4, 10])
    return Call("positional_encoding", torch.ops.lumivox.positional_encoding,
                [rand(rng, n, d) * 4 - 2, L],
                lambda a: [(a[0].shape[0], 2 * a[1] * a[0].shape[1])], differentiable=(0,),
                fn=la.positional_encoding)


def network_call(rng):
    m, ka, kb = rng.choice(SIZES), rng.choice([0, 1, 3]), rng.choice([0, 2, 5])
    weights, k = [], ka + kb
    for _ in range(rng.randrange(4)):
        out = rng.choice([1, 4, 9])
        weights.append(rand(rng, k, out) - 0.4)
        k = out
    call = Call("mlp_network", torch.ops.lumivox.mlp_network,
                [rand(rng, m, ka) - 0.5, rand(rng, m, kb) - 0.5, weights, rng.random() < 0.5],
                lambda a: [(a[0].shape[0], a[2][-1].shape[1] if a[2] else
                            a[0].shape[1] + a[1].shape[1])], differentiable=(0, 1, 2),
                fn=lambda a, b, w, relu: la.mlp_network(a, b, w, last_relu=relu))
    return call


def volume_call(rng):
    n, s = rng.choice(SIZES), rng.choice(SIZES)
    return Call("volume_rendering", torch.ops.lumivox.volume_rendering,
                [rand(rng, n, s) * 5, rand(rng, n, s, 3), rand(rng, n, s) * 0.5],
                lambda a: [(a[0].shape[0], 3)], differentiable=(0, 1, 2), fn=la.volume_rendering)


def loss_call(rng):
    shape = [rng.choice(SIZES) for _ in range(rng.randrange(1, 4))]
    return Call("rendering_loss", torch.ops.lumivox.rendering_loss,
                [rand(rng, *shape), rand(rng, *shape)], lambda a: [(1,)], differentiable=(0, 1),
                fn=la.rendering_loss)


def composite_backward_call(rng):
    n, s = rng.choice(SIZES), rng.choice(SIZES)
    args = [rand(rng, n, 3), rand(rng, n, s), rand(rng, n), rand(rng, n), rand(rng, n, s) * 5,
            rand(rng, n, s, 3), rand(rng, n, s) * 0.5, sorted_rows(rng, n, s)]
    return Call("composite", torch.ops.lumivox.composite_backward, args,
                lambda a: [tuple(a[4].shape), tuple(a[5].shape), tuple(a[6].shape)])


def network_backward_call(rng):
    call = network_call(rng)
    a, b, weights, last_relu = call.args
    layers = torch.ops.lumivox.mlp_network_layers(a, b, weights, last_relu)
    grad = rand(rng, *layers[-1].shape)
    return Call("mlp_network", torch.ops.lumivox.mlp_network_backward,
                [grad, a, b, weights, list(layers), last_relu],
                lambda x: [tuple(x[1].shape), tuple(x[2].shape)] + [tuple(w.shape) for w in x[3]])


BUILDERS = [stratified_call, importance_call, merge_call, composite_call, encoding_call,
            network_call, volume_call, loss_call, composite_backward_call, network_backward_call]


def tensor_slots(args):
    """(container, index) of every tensor argument, list elements included."""
    slots = []
    for i, a in enumerate(args):
        if isinstance(a, torch.Tensor):
            slots.append((args, i))
        elif isinstance(a, list):
            slots += [(a, j) for j, t in enumerate(a) if isinstance(t, torch.Tensor)]
    return slots


def as_view(rng, t):
    """t's values through a strided, transposed or expanded view."""
    kind = rng.choice(["stepped", "transposed", "expanded"])
    if kind == "stepped":
        base = torch.zeros([2 * s for s in t.shape], device=t.device)
        view = base[tuple(slice(None, None, 2) for _ in t.shape)]
        view.copy_(t)
        return view
    if kind == "transposed" and t.dim() >= 2:
        return t.transpose(0, -1).contiguous().transpose(0, -1)
    if t.dim() >= 1 and t.shape[0] >= 1:
        return t[:1].expand(t.shape)  # the first row repeated with stride 0
    return t


def spoil(rng, call):
    """Perhaps changes one argument; marks the call as one to refuse when it must."""
    roll = rng.random()
    slots = tensor_slots(call.args)
    ints = [i for i, a in enumerate(call.args) if isinstance(a, int) and not isinstance(a, bool)]
    if roll < 0.35 or not slots:
        return
    box, i = rng.choice(slots)
    t = box[i]
    if roll < 0.45:
        box[i] = t.to(rng.choice([torch.float64, torch.float16, torch.int32]))
        call.must_fail = True
    elif roll < 0.52:
        box[i] = torch.empty(t.shape, device="meta")
        call.must_fail = len(slots) > 1 and DEVICE != "meta"
        call.fake_ok = False
    elif roll < 0.58 and t.dim() >= 1:
        box[i] = t.to_sparse()
        call.must_fail = True
        call.fake_ok = False
    elif roll < 0.66 and t.dim() >= 1:
        shape = list(t.shape)
        shape[rng.randrange(len(shape))] += 1
        box[i] = rand(rng, *shape)  # may still be a valid call of another shape
    elif roll < 0.78:
        box[i] = as_view(rng, t)
        call.view = True
    elif roll < 0.88 and t.numel():
        flat = t.clone().reshape(-1)
        for _ in range(rng.randint(1, 3)):
            flat[rng.randrange(flat.numel())] = rng.choice(EXTREMES)
        box[i] = flat.reshape(t.shape)
    elif ints:
        j = rng.choice(ints)
        call.args[j] = rng.choice(HUGE_COUNTS)
        call.counts = True
    elif t.dim() >= 2:
        # Zero rays with a size past the limits.
        shape = [0] + [1] * (t.dim() - 2) + [rng.choice([2**31, 2**40, 2**62])]
        box[i] = torch.empty(shape, device=t.device)
        call.counts = True


def run(op, args):
    try:
        return op(*args), None
    except CLEAN_ERRORS as e:
        return None, e


FAKE_MODE = FakeTensorMode()  # one for the run: making a mode costs more than a call


def fake_run(op, args):
    """op traced through its fake implementation, as torch.compile runs it."""
    def fake(x):
        if isinstance(x, torch.Tensor):
            return FAKE_MODE.from_tensor(x)
        if isinstance(x, list):
            return [fake(t) for t in x]
        return x
    with FAKE_MODE:
        return run(op, [fake(a) for a in args])


def results(out):
    out = out if isinstance(out, (tuple, list)) else (out,)
    flat = []
    for o in out:
        flat += list(o) if isinstance(o, (tuple, list)) else [o]
    return flat


def dense_copy(args):
    return [a.contiguous() if isinstance(a, torch.Tensor) else
            [t.contiguous() for t in a] if isinstance(a, list) else a for a in args]


def check_backward(rng, call, stats):
    """Gradients of a valid differentiable call, with incoming gradients of any
    layout; with create_graph=True a second derivative must be refused."""
    leaves = []
    args = []
    for i, a in enumerate(call.args):
        if i in call.differentiable and isinstance(a, list):
            a = [w.detach().clone().requires_grad_() for w in a]
            leaves += a
        elif i in call.differentiable:
            a = a.detach().clone().requires_grad_()
            leaves.append(a)
        args.append(a)
    outs = results(call.op(*args))
    stats["calls"] += 2  # the forward and its backward
    grads = [rand(rng, *o.shape) if rng.random() < 0.7 else
             torch.ones(o.shape, device=o.device) for o in outs]
    grads = [as_view(rng, g) if rng.random() < 0.3 else g for g in grads]
    twice = rng.random() < 0.15
    got = torch.autograd.grad(outs, leaves, grads, allow_unused=True, create_graph=twice)
    stats["backward"] += 1
    for g, leaf in zip(got, leaves):
        assert g is None or (g.shape == leaf.shape and g.dtype == torch.float32)
    used = [g for g in got if g is not None and g.requires_grad]
    if twice and used:
        with pytest.raises(RuntimeError, match="cannot be differentiated"):
            torch.autograd.grad(sum(g.sum() for g in used), leaves, allow_unused=True)
        stats["second"] += 1
        stats["calls"] += 1


class Where:
    """A failed check's context, formatted only when a check fails."""

    def __init__(self, round_, call):
        self.round, self.call = round_, call

    def __str__(self):
        return f"round {self.round}: {self.call.op} with {self.call.args}"

    def __format__(self, spec):
        return str(self)


# Meta and CPU tensors are among the spoiled arguments on purpose.
@pytest.mark.host_tensors
def test_fuzz_operators():
    rng = random.Random(20261215)
    # calls counts every operator call: eager, fake, dense repeats, backward.
    stats = {"rounds": 0, "calls": 0, "refused": 0, "backward": 0, "second": 0, "fake": 0}
    for round_ in range(ROUNDS):
        call = rng.choice(BUILDERS)(rng)
        spoil(rng, call)
        out, error = run(call.fn, call.args)
        stats["rounds"] += 1
        stats["calls"] += 1
        where = Where(round_, call)
        traceable = call.fake_ok and all(
            -2**63 <= a < 2**63 for a in call.args if isinstance(a, int))
        if error is not None:
            stats["refused"] += 1
            message = str(error)
            assert call.stem in message or message == LOSS_MESSAGE, f"{where}: {error!r}"
            if call.counts and traceable:
                # Traced or eager, a count past a limit is refused alike.
                _, fake_error = fake_run(call.op, call.args)
                stats["fake"] += 1
                stats["calls"] += 1
                assert fake_error is not None, f"{where}: the fake accepted what {error} refused"
            continue
        assert not call.must_fail, f"{where}: accepted"
        shapes = [tuple(r.shape) for r in results(out)]
        assert shapes == [tuple(s) for s in call.shapes(call.args)], where
        assert all(r.dtype == torch.float32 for r in results(out)), where
        if call.view:
            again = results(call.op(*dense_copy(call.args)))
            stats["calls"] += 1
            for r, e in zip(results(out), again):
                assert torch.equal(r.view(torch.int32), e.view(torch.int32)), where
        if traceable and round_ % 3 == 0:
            fake_out, fake_error = fake_run(call.op, call.args)
            stats["fake"] += 1
            stats["calls"] += 1
            assert fake_error is None, f"{where}: the fake refused {fake_error!r}"
            assert [tuple(r.shape) for r in results(fake_out)] == shapes, where
        if call.differentiable and call.fake_ok:
            check_backward(rng, call, stats)
    print(f"\ncompanion fuzz: {stats}")
    assert stats["refused"] > ROUNDS // 5 and stats["backward"] > ROUNDS // 10
    assert stats["second"] > 10 and stats["fake"] > ROUNDS // 10


# ---- marching on extreme scenes ---------------------------------------------

# Steps from far below float32 resolution of the depths to near float32 max;
# the scenes keep the samples kept to a few million at most.
STEPS = [1e-25, 1e-12, 1e-3, 0.05, 1.0, 3e38]


def march_scene(rng, extra):
    """A random scene with extreme steps, bounds, boxes and grid shapes; a
    third of them with cascades of grids (drawn from `extra`)."""
    rays = rng.choice([0, 1, 2, 5])
    res = [rng.choice([1, 2, 3, 7, 64]) for _ in range(3)]
    if extra.random() < 0.3:
        res = [extra.choice([1, 2, 5, 16])] + res
    lo = [rng.uniform(-2, 1) for _ in range(3)]
    hi = [v + rng.choice([1e-6, 0.5, 3.0]) for v in lo]
    occupancy = rand(rng, *res) < rng.choice([0.0, 0.3, 1.0])
    origins = (rand(rng, rays, 3) * 8 - 4) * rng.choice([1.0, 1e-3, 1e6])
    directions = torch.randn(rays, 3, generator=generator(rng.randrange(2**31)), device=DEVICE)
    aabb = torch.tensor(lo + hi, device=DEVICE)
    if rng.random() < 0.7:  # rays aimed at the box's centre, most of the time
        directions = (aabb[:3] + aabb[3:]) / 2 - origins + 0.1 * directions
    if rays and rng.random() < 0.3:  # axis-aligned rays
        directions[:, rng.randrange(3)] = 0.0
    near = rand(rng, rays) * rng.choice([0.0, 1.0, 1e3])
    far = near + rand(rng, rays) * rng.choice([0.0, 1e-6, 10.0, 1e30])
    return origins, directions, near, far, occupancy, aabb, rng.choice(STEPS)


def test_fuzz_march_rays():
    """Extreme scenes give packed samples that keep the rule's invariants, or
    a clean refusal naming march_rays (a count past the limit, memory)."""
    rng, extra = random.Random(20261218), random.Random(35)
    refused = kept = 0
    for round_ in range(300):
        *scene, step = march_scene(rng, extra)
        jitter = rng.random() < 0.5
        # Steps growing with depth a third of the time, slowly or fast, with
        # or without a bound.
        cone = extra.choice([0.0] * 6 + [2 ** -20, 1 / 256, 3.0])
        longest = extra.choice([None, step, max(step, 1.0), 3e38])
        try:
            offsets, t_starts, t_ends = la.march_rays(*scene, step, jitter=jitter, seed=round_,
                                                      cone_angle=cone, max_step_size=longest)
        except (ValueError, torch.OutOfMemoryError) as error:
            assert "march_rays: " in str(error), f"round {round_}: {error!r}"
            refused += 1
            continue
        origins, _, near, far, _, _ = scene
        counts = offsets.diff()
        assert offsets[0] == 0 and bool((counts >= 0).all()), f"round {round_}"
        assert offsets.shape == (origins.shape[0] + 1,) and offsets[-1] == t_starts.shape[0]
        ray = torch.repeat_interleave(torch.arange(origins.shape[0], device=DEVICE), counts)
        # Each kept sample starts in [near, far) and ends at or after its
        # start (a step below a float32 ulp of t adds nothing) and at or
        # before far; a ray's samples never go back.
        assert bool((t_starts >= near[ray]).all() and (t_starts < far[ray]).all()), round_
        assert bool((t_ends >= t_starts).all() and (t_ends <= far[ray]).all()), round_
        same_ray = ray[1:] == ray[:-1]
        assert bool((t_starts[1:][same_ray] >= t_starts[:-1][same_ray]).all()), round_
        kept += int(offsets[-1])
    assert refused > 10 and kept > 1000, (refused, kept)
