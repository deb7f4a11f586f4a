"""Scenes with a background: the example scene on a textured ground under a
textured sky with exposures varying between photos, per-photo appearance
vectors of the grid field (training, the mean vector, fitting a held-out
view's vector), and camera pose corrections."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

from lumivox_app.data import capture_example as ce
from lumivox_app.field import grid
from lumivox_app.training import refine

pytestmark = pytest.mark.host_tensors


def small_config(**more):
    config = grid.default_config(finest_resolution=32)
    config.update(log2_table=12, **more)
    return config


@pytest.fixture(scope="module")
def background_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("background")
    ce.background_scene(folder, count=9, size=16)
    return folder


def test_background_scene_fills_every_pixel_and_varies_the_exposure(background_folder):
    from PIL import Image

    from lumivox_app.data import captures

    stops = json.loads((background_folder / "exposures.json").read_text())
    assert len(stops) == 9 and max(map(abs, stops)) <= 1 / 3 + 1e-12
    assert max(stops) - min(stops) > 0.5  # both ends of +-1/3 stop are used
    cams = ce.cameras(9, 16, distortion=(0.0,) * 5)
    for i in (0, 4):
        photo = np.asarray(Image.open(background_folder / "images" / f"view_{i:03d}.png"),
                           dtype=np.float64) / 255
        raw, cover = ce.render(cams, i, ce.surround)
        assert (cover < 1).any()  # the ground or the sky shows
        # The photo is the scene with its background, its linear colour times 2^stops.
        ok = (raw.numpy() > 0.1) & (raw.numpy() * 2 ** stops[i] < 0.95)
        ratio = photo[ok] / raw.numpy()[ok]
        assert abs(float(np.median(ratio)) - 2 ** stops[i]) < 0.02
    train, test = captures.load(background_folder, cache=False, log=lambda *a: None)
    assert train["images"].shape == (7, 16, 16, 3) and test["images"].shape == (2, 16, 16, 3)
    assert float(train["images"].min()) >= 0 and (train["images"].sum(-1) < 2.9).all()  # no white


def test_appearance_joins_the_colour_network_and_leaves_the_other_parameters():
    plain = grid.GridField(small_config(), seed=3)
    field = grid.GridField(small_config(appearance=4, appearance_views=3), seed=3)
    assert "appearance" not in plain.state_dict() and field.appearance.shape == (3, 4)
    assert field.colour_layers[0].shape[0] == plain.colour_layers[0].shape[0] + 4
    for name, p in plain.named_parameters():
        if name != "colour_layers.0":
            assert torch.equal(p, field.get_parameter(name)), name
    ops = grid.make_ops("lumivox")
    with torch.no_grad():
        field.appearance.copy_(torch.randn(3, 4, generator=torch.Generator().manual_seed(1)))
    gen = torch.Generator().manual_seed(2)
    geometry, d = torch.randn(5, 15, generator=gen), torch.nn.functional.normalize(
        torch.randn(5, 3, generator=gen), dim=1)
    # Different photos' vectors give different colours; no vector is the mean vector.
    rgb = [field.colour(ops, geometry, d, field.appearance[v]) for v in range(3)]
    assert not torch.equal(rgb[0], rgb[1])
    assert torch.equal(field.colour(ops, geometry, d),
                       field.colour(ops, geometry, d, field.appearance.mean(0)))


def test_training_reaches_only_the_vectors_of_the_photos_trained_on():
    config = small_config(appearance=4, appearance_views=3)
    field = grid.GridField(config, seed=1)
    ops = grid.make_ops("lumivox")
    optimiser = torch.optim.Adam(field.parameters(), lr=1e-2)
    gen = torch.Generator().manual_seed(4)
    o = torch.tensor([0.0, 0.2, 2.5]) + 0.3 * torch.randn(32, 3, generator=gen)
    d = torch.nn.functional.normalize(-o, dim=1)
    views = torch.tensor([0, 2]).repeat(16)
    occupancy = torch.ones(16, 16, 16, dtype=torch.bool)
    grid.train_step(field, field, ops, optimiser, occupancy, o, d, torch.rand(32, 3, generator=gen),
                    1.0, 5.0, views=views)
    moved = field.appearance.detach().abs().sum(1)
    assert moved[0] > 0 and moved[2] > 0 and moved[1] == 0


def test_fitting_a_held_out_vector_recovers_its_colours():
    """Colours rendered under one photo's vector: the vector fitted from the
    mean renders them several times closer than the mean vector does (the
    fit is not convex: here it stops at 0.15 of the mean's error)."""
    config = small_config(appearance=4, appearance_views=2)
    field = grid.GridField(config, seed=1)
    with torch.no_grad():
        field.table.uniform_(-1.0, 1.0, generator=torch.Generator().manual_seed(5))
        field.density_layers[1][:, 0] = 0.2
        field.appearance.copy_(torch.tensor([[1.0, -0.5, 0.25, 0.5], [-1.0, 0.5, -0.25, -0.5]]))
        field.colour_layers[0][-4:] *= 4  # vectors that change the colours visibly
    field.eval()
    occupancy = grid.occupancy_grid(config)
    gen = torch.Generator().manual_seed(4)
    o = torch.tensor([0.0, 0.2, 2.5]) + 0.3 * torch.randn(256, 3, generator=gen)
    d = torch.nn.functional.normalize(-o + 0.3 * torch.randn(256, 3, generator=gen), dim=1)
    ops = grid.make_ops("lumivox")
    target = grid.render(field, ops, occupancy, o, d, 1.0, 5.0, appearance=field.appearance[0])
    mean = grid.render(field, ops, occupancy, o, d, 1.0, 5.0)
    vector = refine.fit_appearance(field, occupancy, o, d, target, 1.0, 5.0, steps=100)
    fitted = grid.render(field, ops, occupancy, o, d, 1.0, 5.0, appearance=vector)
    before, after = ((mean - target) ** 2).mean(), ((fitted - target) ** 2).mean()
    assert before > 1e-3 and after < 0.3 * before, (before, after)


@pytest.mark.parametrize("w", [[0.0, 0.0, 0.0], [1e-6, -2e-6, 3e-6], [0.03, -0.02, 0.01],
                               [1.0, 2.0, -0.5]])
def test_rotation_of_axis_angle_vectors(w):
    w = torch.tensor([w], dtype=torch.float64, requires_grad=True)
    k = torch.zeros(3, 3, dtype=torch.float64)
    x, y, z = w.detach()[0]
    k[0, 1], k[0, 2], k[1, 0], k[1, 2], k[2, 0], k[2, 1] = -z, y, z, -x, -y, x
    r = refine.rotation(w)
    torch.testing.assert_close(r[0], torch.linalg.matrix_exp(k), rtol=0, atol=1e-12)
    r.sum().backward()
    assert torch.isfinite(w.grad).all()


def test_corrected_poses_move_the_rays_as_the_correction_does():
    from lumivox_app.field.model import look_at, pixel_rays

    poses = torch.stack([look_at([0.3, 0.8, 2.6]), look_at([-2.4, 0.6, 1.0])]).double()
    fix = refine.PoseCorrection(2)
    with torch.no_grad():
        fix.rotation.copy_(torch.tensor([[0.02, -0.01, 0.03], [0.0, 0.04, 0.0]]))
        fix.translation.copy_(torch.tensor([[0.05, 0.0, -0.02], [0.0, 0.01, 0.03]]))
    corrected = fix.corrected(poses)
    for v in range(2):
        o, d = pixel_rays(poses[v], 4, 4, 4.0)
        o2, d2 = fix(o, d, torch.full((16,), v))
        oc, dc = pixel_rays(corrected[v], 4, 4, 4.0)
        torch.testing.assert_close(o2, oc, rtol=0, atol=1e-6)
        torch.testing.assert_close(d2, dc, rtol=0, atol=1e-6)


TINY_GRID = ["--log2-table", "12", "--finest-resolution", "32", "--occupancy-resolution", "16",
             "--sample-budget", "8192", "--batch", "64", "--time-budget", "0", "--eval-every", "1e9",
             "--eval-pixels", "64", "--no-progress", "--threads", "1", "--no-cache"]


def train(args, cwd):
    return subprocess.run([sys.executable, "-m", "lumivox_app.training.train", *args],
                          capture_output=True, text=True, cwd=cwd,
                          env={**os.environ, "OMP_NUM_THREADS": "1"})


def test_training_with_appearance_and_pose_refinement_saves_both(tmp_path, background_folder):
    from lumivox_app.field import model as models

    out = tmp_path / "out"
    proc = train(["--data", str(background_folder), *TINY_GRID, "--steps", "6", "--appearance",
                  "4", "--refine-poses", "--out-dir", str(out)], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "appearance fitted on the left half" in proc.stdout
    history = json.loads((out / "history.json").read_text())
    assert len(history["held_out_psnr_fit_left"]) == len(history["held_out_psnr"]) == 2
    moved = torch.tensor(history["pose_corrections"]["rotation"])
    assert moved.shape == (7, 3) and moved.abs().sum() > 0
    ckpt = torch.load(out / "checkpoint.pt", weights_only=True)
    assert torch.tensor(ckpt["refined_poses"]).shape == (7, 4, 4)
    field, occupancy, config = models.load_checkpoint(out / "checkpoint.pt")
    assert field.appearance.shape == (7, 4) and config["grid"]["appearance"] == 4


@pytest.mark.parametrize("flags, message", [
    (["--appearance", "-1"], "--appearance -1"),
    (["--appearance", "4", "--model", "dense"], "need --model grid"),
    (["--refine-poses", "--model", "dense"], "need --model grid"),
])
def test_training_refuses_per_photo_options_it_cannot_honour(tmp_path, flags, message):
    proc = train(["--data", "spheres", "--steps", "1", *flags], tmp_path)
    assert proc.returncode == 2 and message in proc.stderr, proc.stderr


def test_pose_corrections_move_perturbed_cameras_towards_the_truth():
    """A field holding a textured ball (fitted in a few seconds), two
    cameras moved by 2 degrees and 0.04 (2 % of the box): a few steps on
    the colours of the true cameras bring the rays near the ball more than
    half way back."""
    from lumivox_app.field.model import look_at, pixel_rays

    config = small_config(background=[0.0, 0.0, 0.0])
    field = grid.GridField(config, seed=1)
    ops = grid.make_ops("lumivox")
    optimiser = torch.optim.Adam(field.parameters(), lr=1e-2)
    gen = torch.Generator().manual_seed(0)
    along = torch.nn.functional.normalize(torch.ones(4096, 3), dim=1)
    for _ in range(200):
        p = torch.rand(4096, 3, generator=gen)
        inside = (p - 0.5).norm(dim=1) < 0.3
        texture = 0.5 + 0.5 * torch.sin(25 * p)
        sigma, geometry = field.density(ops, p)
        loss = ((torch.log(sigma) - torch.where(inside, 4.0, -4.0)) ** 2).mean() + \
            10 * ((field.colour(ops, geometry, along) - texture) ** 2).mean()
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    field.requires_grad_(False)
    cell = (torch.stack(torch.meshgrid(*[torch.arange(16)] * 3, indexing="ij"), -1) + 0.5) / 16
    occupancy = (cell - 0.5).norm(dim=-1) < 0.4

    poses = torch.stack([look_at([0.3, 0.8, 2.6]), look_at([-2.4, 0.6, 1.0])]).double()
    rays = [pixel_rays(c, 12, 12, 15.0) for c in poses]
    o, d = torch.cat([r[0] for r in rays]), torch.cat([r[1] for r in rays])
    views = torch.arange(2).repeat_interleave(144)
    near, far = torch.full((288,), 1.0), torch.full((288,), 5.0)

    def colours(o, d, step=None):
        samples = grid.march(field, ops, occupancy, o.detach(), d.detach(), near, far,
                             jitter=step is not None, seed=step or 0)
        return grid.render_rays(field, field, ops, o, d, grid.Samples(tuple(samples)))

    with torch.no_grad():
        target = colours(o, d)
    wrong = refine.PoseCorrection(2)
    g = torch.Generator().manual_seed(3)
    with torch.no_grad():
        unit = lambda: torch.nn.functional.normalize(torch.randn(2, 3, generator=g), dim=1)
        wrong.rotation.copy_(math.radians(2) * unit())
        wrong.translation.copy_(0.04 * unit())
        ow, dw = wrong(o, d, views)

    def error(o2, d2):  # how far the rays pass from the true ones at the ball
        return float(((o2 + 2.6 * d2) - (o + 2.6 * d)).norm(dim=1).mean())

    fix = refine.PoseCorrection(2)
    optimiser = torch.optim.Adam(fix.parameters(), lr=2e-3)
    for step in range(15):
        loss = ((colours(*fix(ow, dw, views), step) - target) ** 2).mean()
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    with torch.no_grad():
        assert error(*fix(ow, dw, views)) < 0.5 * error(ow, dw)
