"""Scenes without walls: the contraction of space before encoding, the
occupancy grid's cascades, the choice of the scene's kind, and training,
saving and rendering an unbounded scene whose far content lies outside the
box."""
import json
import os
import subprocess
import sys
import types

import pytest
import torch

import lumivox_autograd as la
from lumivox_app.data import capture_example as ce
from lumivox_app.field import grid

pytestmark = pytest.mark.host_tensors

BOX = [-1.0, -2.0, 0.0, 1.0, 2.0, 4.0]


def configs():
    obj = grid.default_config(BOX, finest_resolution=32)
    return obj, grid.unbounded_config(obj, cascades=4)


def test_contraction_keeps_the_box_and_folds_space_into_the_cube():
    obj, unb = configs()
    g = torch.Generator().manual_seed(0)
    lo, hi = torch.tensor(BOX[:3]), torch.tensor(BOX[3:])
    inside = lo + (hi - lo) * torch.rand(500, 3, generator=g)
    # The box itself is only scaled: into the middle half of the cube.
    torch.testing.assert_close(grid.contract_points(unb, inside),
                               grid.contract_points(obj, inside) / 2 + 0.25)
    # Outward along any direction from the centre, points move outward and
    # approach the cube's surface (max-norm 2 in the box's [-1, 1] units),
    # continuous across the box's faces.
    centre, half = (lo + hi) / 2, (hi - lo) / 2
    direction = torch.randn(50, 3, generator=g)
    direction = direction / direction.abs().amax(1, keepdim=True)  # on the box's surface
    radii = torch.tensor([0.5, 0.999, 1.001, 2.0, 10.0, 1e4])
    points = centre + half * direction[:, None, :] * radii[None, :, None]
    u = grid.contract_points(unb, points.reshape(-1, 3)).reshape(50, 6, 3) * 4 - 2
    norm = u.abs().amax(2)
    torch.testing.assert_close(norm, (2 - 1 / radii.clamp_min(1)).expand(50, 6) * radii.clamp(max=1)
                               .expand(50, 6).where(radii <= 1, torch.ones(6)), rtol=1e-5, atol=1e-5)
    assert (norm.diff(dim=1) > 0).all() and (norm < 2).all()
    # The direction is kept: a contracted point lies on its ray from the centre.
    torch.testing.assert_close(u / norm[..., None], direction[:, None, :].expand(50, 6, 3),
                               rtol=1e-4, atol=1e-4)
    # Gradients exist everywhere, the centre included.
    p = torch.cat([points.reshape(-1, 3), centre[None]]).requires_grad_()
    grid.contract_points(unb, p).sum().backward()
    assert p.grad.isfinite().all()


def test_cascaded_occupancy_grid_finds_far_content_and_drives_marching():
    # A small ball 3 units from the centre of the unit box, in grids 3 and 4
    # only (the box grown 8 times reaches 4 units out).
    ball = torch.tensor([3.0, 0.0, 0.0])

    def density(p):
        return ((p - ball).norm(dim=1) < 0.6).float() * 50.0

    occupancy = la.OccupancyGrid([-0.5, -0.5, -0.5, 0.5, 0.5, 0.5], resolution=16, cascades=5,
                                 seed=1)
    assert occupancy.occupancy.shape == (5, 16, 16, 16) and occupancy.occupancy.all()
    occupancy.update(density, 16)
    held = occupancy.occupancy.flatten(1).sum(1).tolist()
    assert held[:3] == [0, 0, 0] and held[3] > 0
    # The cell of grid 3 at the ball's centre: the box grown 8 times is
    # [-4, 4], cells of 0.5.
    assert occupancy.occupancy[3, 14, 8, 8]
    # A ray along x marches only through the ball's cells; one beside it, nowhere.
    origins = torch.tensor([[-7.0, 0.1, 0.1], [-7.0, 3.0, 0.1]])
    directions = torch.tensor([[1.0, 0.0, 0.0], [1.0, 0.0, 0.0]])
    offsets, t0, t1 = la.march_rays(origins, directions, torch.zeros(2), torch.full((2,), 20.0),
                                    occupancy.occupancy, occupancy.aabb, 0.01, cone_angle=1 / 64)
    assert offsets.tolist()[2] == offsets.tolist()[1] > 0
    mid = 0.5 * t0 + 0.5 * t1 - 7.0
    assert ((mid > 2.0) & (mid < 4.0)).all()
    # The state round trip keeps the grids' shape.
    other = la.OccupancyGrid([-0.5, -0.5, -0.5, 0.5, 0.5, 0.5], resolution=16, cascades=5)
    other.load_state_dict(occupancy.state_dict())
    assert torch.equal(other.occupancy, occupancy.occupancy)
    with pytest.raises(ValueError, match="cascades must be an int in 1 ... 16"):
        la.OccupancyGrid([0, 0, 0, 1, 1, 1], cascades=17)
    with pytest.raises(ValueError, match="one per grid"):
        la.OccupancyGrid([0, 0, 0, 1, 1, 1], cascades=3, threshold=[0.1, 0.2])


def test_without_warmup_cells_stay_occupied_until_an_update_draws_them():
    # An unbounded scene's grids are refreshed a quarter at a time from the
    # first update: a cell no update has drawn yet must not be emptied.
    occupancy = la.OccupancyGrid([-1, -1, -1, 1, 1, 1], resolution=8, cascades=3, warmup_steps=0,
                                 fraction=0.25, seed=2)
    cells = occupancy.occupancy.numel()
    drawn = torch.zeros(cells, dtype=torch.bool)

    def empty(p):  # nothing anywhere; records the cells drawn
        return torch.zeros(p.shape[0])

    for step in (16, 32):
        before = occupancy.density.reshape(-1).isnan()
        occupancy.update(empty, step)
        drawn |= before & ~occupancy.density.reshape(-1).isnan()
        held = occupancy.occupancy.reshape(-1)
        assert torch.equal(held, ~drawn)  # exactly the cells never drawn
    assert 0 < int(drawn.sum()) < cells
    # A dense field fills every cell it draws (the mean ignores the unknown
    # ones); cells found empty before and not drawn again stay empty.
    occupancy.update(lambda p: torch.full((p.shape[0],), 5.0), 48)
    density = occupancy.density.reshape(-1)
    assert torch.equal(occupancy.occupancy.reshape(-1), (density == 5.0) | density.isnan())
    assert not occupancy.occupancy.all()


@pytest.mark.parametrize("data, scene, kind", [
    ({"synthetic": True}, None, "object"),
    ({"white_background": True}, None, "object"),
    ({"masked": True}, None, "object"),
    ({"alphas": torch.tensor([[1.0, 0.5]])}, None, "object"),
    ({"alphas": torch.ones(1, 2)}, None, "unbounded"),
    ({}, None, "unbounded"),
    ({}, "object", "object"),
    ({"white_background": True}, "unbounded", "unbounded"),
])
def test_scene_kind_follows_the_data_unless_given(data, scene, kind):
    from lumivox_app.training import train

    args = types.SimpleNamespace(model="grid", engine="lumivox", scene=scene)
    assert train.scene_kind(args, data) == kind


@pytest.fixture(scope="module")
def background_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("background")
    ce.background_scene(folder, count=9, size=16)
    return folder


TINY = ["--log2-table", "12", "--finest-resolution", "32", "--occupancy-resolution", "16",
        "--sample-budget", "8192", "--time-budget", "0", "--eval-every", "1e9",
        "--eval-pixels", "64", "--no-progress", "--threads", "1", "--no-cache", "--cascades", "4"]


def train(args, cwd):
    return subprocess.run([sys.executable, "-m", "lumivox_app.training.train", *args],
                          capture_output=True, text=True, cwd=cwd,
                          env={**os.environ, "OMP_NUM_THREADS": "1"})


def test_unbounded_training_saves_a_field_that_renders_beyond_its_box(tmp_path,
                                                                      background_folder):
    from lumivox_app.field import model as models

    out = tmp_path / "out"
    proc = train(["--data", str(background_folder), *TINY, "--steps", "17", "--cone-angle", "0.02",
                  "--out-dir", str(out)], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    field, occupancy, config = models.load_checkpoint(out / "checkpoint.pt")
    g = config["grid"]
    assert (g["scene"], g["cascades"], g["cone_angle"]) == ("unbounded", 4, 0.02)
    assert occupancy.occupancy.shape == (4, 16, 16, 16)
    # Learning rates left to their defaults take the unbounded scene's.
    args = json.loads((out / "history.json").read_text())["args"]
    assert (args["lr"], args["lr_end"]) == (0.03, 0.003)
    # A camera beside the box looking away from it sees the field beyond
    # the box in the viewer (and lumivox-render, through the same
    # render_rays): some light is stopped there.
    from lumivox_app.viewer import server as viewer

    lo, hi = torch.tensor(g["aabb"][:3]), torch.tensor(g["aabb"][3:])
    eye = (lo + hi) / 2 + torch.tensor([0.0, 0.0, 2.0]) * (hi - lo)
    c2w = models.look_at(eye.tolist(), (eye + torch.tensor([0.0, 0.0, 1.0])).tolist(), config["up"])
    renderer = viewer.FieldRenderer(field, occupancy, config, {})
    raw = renderer.render(c2w, 8, 8, 8.0, mode="opacity", raw=True)
    assert (raw[..., 1] > 0.05).float().mean() > 0.5
    assert config["far"] > 8 * float((hi - lo).max())  # rays reach the largest box's far side
    origins, directions = models.pixel_rays(c2w, 8, 8, 8.0)
    ops = grid.make_ops("lumivox")
    # The same rays through an object's box find nothing.
    obj = dict(config["grid"])
    for key in ("scene", "cascades", "cone_angle"):
        del obj[key]
    field.config = obj
    flat = types.SimpleNamespace(occupancy=occupancy.occupancy[0])
    assert grid.render(field, ops, flat, origins, directions, config["near"], config["far"],
                       extras=True)[:, 3].max() == 0


@pytest.mark.parametrize("focal, cone", [
    (60.0, 1 / 30),      # the scene with a background's 48 x 48 photos
    (600.0, 1 / 300),    # photos of about 500 pixels
    (10.0, 1 / 16),      # tiny photos: no coarser than 1/16
    (2000.0, 1 / 512),   # large photos: no finer than 1/512
])
def test_default_cone_angle_spans_two_pixels_within_its_bounds(focal, cone):
    assert grid.footprint_cone_angle(focal) == pytest.approx(cone)


@pytest.mark.parametrize("args, message", [
    (["--scene", "unbounded", "--engine", "torch"], "--scene unbounded needs"),
    (["--cone-angle", "-0.01"], "--cone-angle -0.01: give 0 ... 1"),
    (["--cascades", "0"], "--cascades 0: give 1 ... 16"),
])
def test_unbounded_settings_are_refused_with_their_flag(tmp_path, args, message):
    proc = train(["--data", "spheres", "--steps", "1", *args], tmp_path)
    assert proc.returncode == 2 and message in proc.stderr, proc.stderr
