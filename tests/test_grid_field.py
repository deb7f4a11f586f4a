"""grid_field, the hash grid and both networks of the grid field in one
operator: the composed operators' bits for its outputs and every gradient,
at any thread count; its checks; and the field trained with it ending where
the field trained with the operators one by one ends, byte for byte."""
import io
import math
import platform

import pytest
import torch

import lumivox_autograd as la
from backend import generator
from conftest import ROOT, build_cpp_test, host_only, run_cpp_test

SCALE = math.exp(math.log(64 / 4) / 3)


def inputs(m, seed=0, extra=16):
    """Points, a table of 4 levels (dense and hashed), density weights
    [8 -> 64 -> 16], colour input [m, extra] and colour weights
    [15 + extra -> 64 -> 64 -> 3]."""
    gen = generator(seed)
    points = torch.rand(m, 3, generator=gen)
    if m > 2:
        points[:2] = torch.tensor([[0.0, 1.0, 0.5], [1.0, 1.0, 1.0]])  # faces and a corner
    table = torch.rand(4, 2 ** 10, 2, generator=gen) * 2 - 1
    density = [torch.randn(8, 64, generator=gen) * 0.4, torch.randn(64, 16, generator=gen) * 0.2]
    colour_input = torch.rand(m, extra, generator=gen) * 2 - 1
    colour = [torch.randn(15 + extra, 64, generator=gen) * 0.3,
              torch.randn(64, 64, generator=gen) * 0.2, torch.randn(64, 3, generator=gen) * 0.2]
    return points, table, density, colour_input, colour


def composed(points, table, density, colour_input, colour):
    encoded = la.hash_grid_encoding(points, table, 4, SCALE)
    out = la.mlp_network(encoded, encoded.new_zeros(points.shape[0], 0), density, last_relu=False)
    return out, la.mlp_network(out[:, 1:], colour_input, colour, last_relu=False)


def run(fn, m, threads, given=False):
    """Outputs and every gradient of fn on inputs(m) for a loss that uses
    the density's first column and the colour (as the field does)."""
    points, table, density, colour_input, colour = inputs(m)
    leaves = [t.requires_grad_() for t in (table, *density, colour_input, *colour)]
    previous = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        if fn is composed:
            out, rgb = composed(points, table, density, colour_input, colour)
        else:
            encoded = la.hash_grid_encoding(points, table.detach(), 4, SCALE) if given else None
            out, rgb = la.grid_field(points, table, 4, SCALE, density, colour_input, colour,
                                     encoded=encoded)
        gen = generator(1)
        loss = (out[:, 0] * torch.randn(m, generator=gen)).sum() + \
            (rgb * torch.randn(m, 3, generator=gen)).sum()
        loss.backward()
    finally:
        torch.set_num_threads(previous)
    return [out, rgb] + [t.grad for t in leaves]


# Rows across the networks' blocks (128), the weight gradient's chunks (256)
# and groups (2048) of rows.
@pytest.mark.parametrize("m", [1, 257, 4500])
@pytest.mark.parametrize("given", [False, True], ids=["encodes", "encoding-given"])
def test_outputs_and_gradients_have_the_composed_bits_at_one_and_two_threads(m, given):
    reference = run(composed, m, 1)
    for threads in (1, 2):
        for a, b in zip(reference, run(la.grid_field, m, threads, given)):
            assert torch.equal(a, b)


def test_without_gradients_the_results_have_the_same_bits():
    points, table, density, colour_input, colour = inputs(300)
    out, rgb = composed(points, table, density, colour_input, colour)
    with torch.no_grad():
        out2, rgb2 = la.grid_field(points, table, 4, SCALE, density, colour_input, colour)
        only, none = la.grid_field(points, table, 4, SCALE, density, colour_input[:, :0], [])
    assert torch.equal(out, out2) and torch.equal(rgb, rgb2) and torch.equal(out, only)
    assert none is None


def test_opcheck():
    for m, given in ((5, False), (0, False), (3, True)):
        points, table, density, colour_input, colour = inputs(m)
        encoded = la.hash_grid_encoding(points, table, 4, SCALE) if given else None
        args = (points, table.requires_grad_(), 4.0, SCALE,
                [w.requires_grad_() for w in density], colour_input.requires_grad_(),
                [w.requires_grad_() for w in colour], encoded, True)
        torch.library.opcheck(torch.ops.lumivox.grid_field, args)
        layers = torch.ops.lumivox.grid_field(*args)
        if not given:
            encoded, layers = layers[0], layers[1:]
        grads = (torch.rand(m, 16), torch.rand(m, 3))
        torch.library.opcheck(torch.ops.lumivox.grid_field_backward,
                              (*grads, points, table.detach(), 4.0, SCALE,
                               [w.detach() for w in density], colour_input.detach(),
                               [w.detach() for w in colour], encoded.detach(),
                               [t.detach() for t in layers], [True, True, True]))


@pytest.mark.parametrize("change,message", [
    (lambda a: a.update(density=[a["density"][0][:7]] + a["density"][1:]),
     r"density_weights\[0\] must have 8 rows"),
    (lambda a: a.update(density=[]), "density_weights must hold at least one matrix"),
    (lambda a: a.update(colour=[a["colour"][0][1:]] + a["colour"][1:]),
     r"colour_weights\[0\] must have 31 rows"),
    (lambda a: a.update(colour_input=a["colour_input"][1:]), "colour_input must have one row"),
    (lambda a: a.update(encoded=torch.zeros(5, 7)), "encoded must be the points' encoding"),
    (lambda a: a.update(points=a["points"].double()), "points must be a float32"),
])
def test_refuses_inconsistent_arguments_naming_them(change, message):
    points, table, density, colour_input, colour = inputs(5)
    args = dict(points=points, table=table, density=density, colour_input=colour_input,
                colour=colour, encoded=None)
    change(args)
    with pytest.raises((ValueError, TypeError), match="grid_field: " + message):
        torch.ops.lumivox.grid_field(args["points"], args["table"], 4.0, SCALE, args["density"],
                                     args["colour_input"], args["colour"], args["encoded"])


def test_a_call_without_layers_refuses_to_be_differentiated():
    points, table, density, colour_input, colour = inputs(5)
    out = torch.ops.lumivox.grid_field(points, table.requires_grad_(), 4.0, SCALE, density,
                                       colour_input, colour, None, False)
    with pytest.raises(RuntimeError, match="every_layer=False keeps no layers"):
        out[0].sum().backward()


@pytest.mark.host_tensors  # the application's field lives on the CPU
@pytest.mark.parametrize("appearance", [0, 3], ids=["default", "appearance"])
def test_training_with_the_fused_operator_ends_byte_identical(appearance):
    """Three steps of train_step (marching, the gradient-free pass and its
    reuse, compositing, Adam) with the fused operator and with the operators
    one by one: the same parameters and optimiser state, byte for byte."""
    from lumivox_app.field import grid

    config = grid.default_config(finest_resolution=64)
    config.update(log2_table=12)
    if appearance:
        config.update(appearance=appearance, appearance_views=2)
    gen = torch.Generator().manual_seed(4)
    o = torch.tensor([0.0, 0.2, 2.5]) + 0.3 * torch.randn(300, 3, generator=gen)
    d = torch.nn.functional.normalize(-o + 0.2 * torch.randn(300, 3, generator=gen), dim=1)
    target = torch.rand(300, 3, generator=gen)
    views = torch.randint(0, 2, (300,), generator=gen) if appearance else None
    near, far = torch.full((300,), 1.0), torch.full((300,), 5.0)
    occupancy = torch.ones(16, 16, 16, dtype=torch.bool)
    saved = []
    for fused in (True, False):
        field = grid.GridField(config, seed=1)
        field.fused = fused
        with torch.no_grad():  # dense enough that rays end inside the box
            field.table.uniform_(-1.0, 1.0, generator=torch.Generator().manual_seed(5))
            field.density_layers[1][:, 0] = 0.2
        opt = torch.optim.Adam(field.parameters(), lr=1e-2, eps=1e-15)
        ops = grid.LumivoxGridOps()
        for step in range(3):
            grid.train_step(field, field, ops, opt, occupancy, o, d, target, near, far,
                            seed=2, offset=step, views=views)
        buffer = io.BytesIO()
        torch.save({"field": field.state_dict(), "adam": opt.state_dict()}, buffer)
        saved.append(buffer.getvalue())
    assert saved[0] == saved[1]


@host_only
@pytest.mark.skipif(platform.machine() != "x86_64",
                    reason="the vectorised paths it checks are x86-64 code")
def test_host_paths_give_the_plain_builds_bits(tmp_path):
    """The C++ check (tests/grid_field_paths_test.cpp): the host path, AVX2
    and AVX-512 where the CPU has it, against the composed operators' plain
    build, which the operator runs where there is no host path."""
    units = []
    for source in ("operators/grid_field.cu", "operators/grid_field_backward.cu",
                   "operators/hash_grid_encoding.cu", "operators/hash_grid_encoding_backward.cu",
                   "mlp_network.cu", "operators/mlp_network_backward.cu"):
        unit = tmp_path / (source.replace("/", "_") + ".cpp")
        unit.write_text(f'#include "{source}"\n')
        units.append(unit)
    binary = build_cpp_test(tmp_path / "grid_field_paths_test",
                            [ROOT / "tests" / "grid_field_paths_test.cpp", *units,
                             ROOT / "csrc" / "runtime" / "host_runtime.cpp",
                             ROOT / "csrc" / "runtime" / "host_random.cpp"])
    run_cpp_test(binary)
