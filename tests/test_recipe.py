"""lumivox-train's optional recipe parts (random background, distortion and
entropy regularisers, weight decay, pixel footprints, the learning-rate
schedule): off they change nothing (test_train), on they change what they
should, and runs stay the same bits at any thread count."""
import math
import json
import os

import numpy as np
import pytest
import torch

from lumivox_app import cli
from lumivox_app.training import recipe, train

# The application's data and fields live on the CPU.
pytestmark = pytest.mark.host_tensors

# Training runs take long under the sanitizers; distortion_loss has its own
# tests there.
heavy = pytest.mark.skipif(bool(os.environ.get("LUMIVOX_SANITIZED")),
                           reason="training runs under the sanitizers")

# A tiny grid run, as test_train's.
GRID = ["--log2-table", "12", "--finest-resolution", "48", "--occupancy-resolution", "16",
        "--steps-across", "128", "--sample-budget", "4096", "--batch", "64", "--time-budget", "0",
        "--eval-every", "1e9", "--eval-pixels", "64", "--no-progress", "--steps", "4"]


@pytest.fixture(scope="module")
def detail_folder(tmp_path_factory):
    """The detailed scene at 16 x 16 (PNGs with alpha, loaded on white)."""
    from lumivox_app.data import scene_detail

    folder = tmp_path_factory.mktemp("detail")
    scene_detail.write(folder, size=16, train=3, test=1, supersample=1)
    return folder


def run(folder, out, *flags, threads=None):
    saved = torch.get_num_threads()
    try:
        if threads:
            torch.set_num_threads(threads)
        train.main(["--data", str(folder), *GRID, "--out-dir", str(out), *flags])
    finally:
        torch.set_num_threads(saved)
    return json.loads((out / "history.json").read_text())["loss"], (out / "checkpoint.pt")


@pytest.fixture(scope="module")
def baseline(detail_folder, tmp_path_factory):
    return run(detail_folder, tmp_path_factory.mktemp("baseline"))


def test_random_background_target_is_the_image_on_that_colour(detail_folder):
    # The loader keeps pixels composited on white; the target on another
    # colour, as the training step forms it, is the file's RGBA on it.
    from PIL import Image

    from lumivox_app.data import views

    data = views.load_transforms(detail_folder, "transforms_train.json")
    meta = json.loads((detail_folder / "transforms_train.json").read_text())
    path = detail_folder / meta["frames"][0]["file_path"]
    rgba = np.asarray(Image.open(path if path.suffix else path.with_suffix(".png"))
                      .convert("RGBA"), dtype=np.float64) / 255
    assert 0.0 < rgba[..., 3].mean() < 1.0
    colour = torch.rand(16 * 16, 3, generator=torch.Generator().manual_seed(0))
    stored, alpha = data["images"][0].reshape(-1, 3), data["alphas"][0].reshape(-1)
    target = recipe.on_background(stored, alpha, torch.tensor([1.0, 1.0, 1.0]), colour)
    a = rgba[..., 3].reshape(-1, 1)
    expected = rgba[..., :3].reshape(-1, 3) * a + (1 - a) * colour.double().numpy()
    np.testing.assert_allclose(target.numpy(), expected, atol=1e-5)


# What each flag changes: the first step's photometric loss is measured on
# the same starting field, so it moves only where the target does (random
# background); a regulariser or decay changes the updates, so the loss
# moves from the second step on.
@heavy
@pytest.mark.parametrize("flags, first_loss_moves", [
    (["--random-background"], True),
    (["--distortion-weight", "0.1"], False),
    (["--entropy-weight", "0.1"], False),
    (["--weight-decay", "0.1"], False),
    (["--pixel-footprint"], True),
    (["--lr-warmup", "3"], False),
])
def test_each_flag_trains_and_changes_what_it_should(flags, first_loss_moves, detail_folder,
                                                     baseline, tmp_path):
    loss, checkpoint = run(detail_folder, tmp_path, *flags)
    base_loss, base_checkpoint = baseline
    assert len(loss) == 4 and all(np.isfinite(loss))
    assert (loss[0] != base_loss[0]) == first_loss_moves
    assert loss[1:] != base_loss[1:]
    assert checkpoint.read_bytes() != base_checkpoint.read_bytes()


@heavy
def test_weight_decay_shrinks_the_networks(detail_folder, baseline, tmp_path):
    # Strong decay pulls every network weight matrix towards 0.
    from lumivox_app.field import model as models

    _, checkpoint = run(detail_folder, tmp_path, "--weight-decay", "1e3", "--lr", "1e-2")
    decayed = models.load_checkpoint(checkpoint)[0].state_dict()
    plain = models.load_checkpoint(baseline[1])[0].state_dict()
    for name, value in decayed.items():
        if name != "table":
            assert value.norm() < plain[name].norm(), name


@heavy
def test_all_parts_give_the_same_bits_at_one_and_two_threads(detail_folder, tmp_path):
    flags = ["--random-background", "--distortion-weight", "0.01", "--entropy-weight", "0.01",
             "--weight-decay", "1e-6", "--pixel-footprint", "--lr-warmup", "2", "--lr-decay",
             "cosine"]
    one = run(detail_folder, tmp_path / "one", *flags, threads=1)
    two = run(detail_folder, tmp_path / "two", *flags, threads=2)
    assert one[0] == two[0] and one[1].read_bytes() == two[1].read_bytes()


def test_opacity_entropy_same_bits_at_any_thread_count():
    # Long enough that PyTorch's own sum differs at 1 and 2 threads, with
    # opacities at and near 0 and 1.
    g = torch.Generator().manual_seed(2)
    opacity = torch.rand(100003, generator=g)
    opacity[:4] = torch.tensor([0.0, 1.0, 1e-9, 1.0 - 1e-8])
    results = []
    saved = torch.get_num_threads()
    try:
        for n in (1, 2):
            torch.set_num_threads(n)
            leaf = opacity.clone().requires_grad_()
            value = recipe.ordered_mean(recipe.opacity_entropy(leaf))
            (grad,) = torch.autograd.grad(value, leaf)
            results.append((value, grad))
    finally:
        torch.set_num_threads(saved)
    assert torch.equal(results[0][0], results[1][0]) and torch.equal(results[0][1], results[1][1])
    assert torch.isfinite(results[0][1]).all()
    o = opacity.double().clamp(1e-6, 1 - 1e-6)
    expected = -(o * o.log() + (1 - o) * (-o).log1p()).mean()
    torch.testing.assert_close(results[0][0].double(), expected, rtol=1e-5, atol=0)


@pytest.mark.parametrize("flags, message", [
    (["--model", "dense", "--random-background"], "need --model grid"),
    (["--engine", "torch", "--distortion-weight", "1"], "needs --engine lumivox"),
    (["--entropy-weight", "-1"], "--entropy-weight must be a finite number"),
    (["--weight-decay", "nan"], "--weight-decay must be a finite number"),
    (["--engine", "torch", "--pixel-footprint"], "--pixel-footprint needs --engine lumivox"),
    (["--pixel-footprint", "--pixel-jitter"], "give one of them"),
])
def test_flags_refused_where_they_cannot_apply(flags, message, detail_folder, tmp_path):
    with pytest.raises(cli.UsageError, match=message):
        train.main(["--data", str(detail_folder), "--out-dir", str(tmp_path), *flags])


def test_random_background_needs_alpha(tmp_path):
    with pytest.raises(cli.UsageError, match="--random-background needs images with an alpha"):
        train.main(["--data", "spheres", "--views", "2", "--test-views", "1", "--height", "8",
                    "--width", "8", "--steps", "1", "--out-dir", str(tmp_path),
                    "--random-background"])


def test_jittered_directions_move_rays_within_their_pixels():
    # Two pinhole views: every pixel's ray moved by (u, v) pixels is the ray
    # of a camera whose principal point moved by (-u, -v), border pixels
    # (one-sided steps, which must not reach into the other view) included.
    from lumivox_app.data import views
    from lumivox_app.field import footprint, model as models

    h, w, focal = 5, 7, 20.0
    poses = [models.look_at((0.0, 0.0, -3.0)), models.look_at((2.0, 1.0, 2.0))]
    K = torch.tensor([[focal, 0.0, (w - 1) / 2], [0.0, focal, (h - 1) / 2], [0.0, 0.0, 1.0]])
    _, directions = views.camera_rays(K, h, w, poses)
    index = torch.arange(2 * h * w)
    for u, v in ((0.5, -0.5), (-0.3, 0.2)):
        moved = recipe.jittered_directions(directions, index, h, w,
                                           torch.tensor([[u, v]]).expand(index.numel(), 2))
        expected = torch.cat([models.pixel_rays(c2w, h, w, focal, (w - 1) / 2 - u,
                                                (h - 1) / 2 - v)[1] for c2w in poses])
        torch.testing.assert_close(moved, expected, atol=0.02 / focal, rtol=0)  # 2 % of a pixel
        assert (moved - directions).norm(dim=1).min() > 0.2 / focal
    # The angle between neighbouring rays is about 1 / focal at a narrow view's centre.
    assert abs(footprint.pixel_angle(directions, h, w) * focal - 1) < 0.02


@pytest.fixture(scope="module")
def small_field():
    from lumivox_app.field import grid

    config = grid.default_config(finest_resolution=64)
    config.update(log2_table=10, footprint_angle=0.01)
    field = grid.GridField(config, seed=3)
    with torch.no_grad():  # features large enough for the fine levels to matter
        field.table.mul_(1e4)
    points = torch.rand(300, 3, generator=torch.Generator().manual_seed(4))
    return field, points


def test_footprints_scale_each_level_of_the_encoding(small_field):
    # A footprint of 0 leaves the field as it is (to the bit); a uniform one
    # equals the field whose table levels are scaled by their weights, so the
    # weights meet the features of their own level.
    from lumivox_app.field import footprint, grid

    field, points = small_field
    ops = grid.make_ops("lumivox")
    with torch.no_grad():
        plain = field.density(ops, points)
        zero = footprint.density(field, ops, points, torch.zeros(points.shape[0]))
        assert torch.equal(plain[0], zero[0]) and torch.equal(plain[1], zero[1])
        spread = 1.0 / 64
        weights = footprint.level_weights(field.config, torch.tensor([spread]))[0]
        assert 0.95 < weights[0] <= 1 and weights[-1] < 0.4
        assert (weights[1:] <= weights[:-1]).all()
        scaled = footprint.density(field, ops, points, torch.full((points.shape[0],), spread))
        saved = field.table.clone()
        field.table.mul_(weights[:, None, None])
        try:
            expected = field.density(ops, points)
        finally:
            field.table.copy_(saved)
    torch.testing.assert_close(scaled[0], expected[0], rtol=1e-4, atol=1e-6)
    torch.testing.assert_close(scaled[1], expected[1], rtol=1e-4, atol=1e-5)


def test_footprint_reuse_of_the_density_pass_gives_a_fresh_pass_bits(small_field):
    # Training reuses the gradient-free pass's rows for the samples kept:
    # values and gradients must be those of a fresh pass on those samples.
    from lumivox_app.field import footprint, grid

    field, points = small_field
    ops = grid.make_ops("lumivox")
    spread = torch.rand(points.shape[0], generator=torch.Generator().manual_seed(5)) * 0.05
    kept = torch.arange(0, points.shape[0], 3)
    _, known = footprint.known_pass(field, points, spread)
    results = []
    for reuse in (known.select(kept), None):
        field.zero_grad(set_to_none=True)
        sigma, geometry = footprint.density(field, ops, points[kept], spread[kept], reuse)
        (sigma.sum() + geometry.square().sum()).backward()
        results.append([sigma, geometry, field.table.grad, *[p.grad for p in field.density_layers]])
    for a, b in zip(*results):
        assert torch.equal(a, b)


@heavy
def test_footprint_checkpoint_renders_with_its_footprints(detail_folder, tmp_path):
    # The checkpoint keeps the cameras' pixel angle, and rendering it (as every
    # tool does, through render_rays) gives the run's held-out image, which the
    # field without footprints would not.
    from PIL import Image

    from lumivox_app.field import grid, model as models

    run(detail_folder, tmp_path, "--pixel-footprint", "--png-scale", "1", "--steps", "12")
    field, occupancy, config = models.load_checkpoint(tmp_path / "checkpoint.pt")
    assert config["grid"]["footprint_angle"] > 0
    test = train.load_data(train.parse_args(["--data", str(detail_folder)]))[1]
    origins, directions, _ = train.rays_of(test)
    image = models.render_rays(field, occupancy, origins, directions)
    saved = np.asarray(Image.open(tmp_path / "held_out_0.png"), dtype=np.float64)[:, :16, :3] / 255
    np.testing.assert_allclose(image.reshape(16, 16, 3).numpy(), saved, atol=0.5 / 255 + 1e-6)
    plain = grid.render(field, grid.make_ops("lumivox"), occupancy, origins, directions,
                        config["near"], config["far"])
    assert (plain - image).abs().max() > 1 / 255


@pytest.mark.parametrize("decay, warmup, step, fraction, expected", [
    ("exponential", 0, 50, 0.0, 1e-2),
    ("exponential", 0, 50, 0.5, 1e-2 * 0.1 ** 0.5),
    ("exponential", 0, 50, 1.7, 1e-3),
    ("cosine", 0, 50, 0.5, 5.5e-3),
    ("cosine", 0, 50, 1.0, 1e-3),
    ("exponential", 10, 0, 0.0, 1e-3),
    ("cosine", 10, 9, 0.0, 1e-2),
    ("cosine", 10, 10, 0.0, 1e-2),
])
def test_learning_rate_schedule(decay, warmup, step, fraction, expected):
    args = train.parse_args(["--lr-decay", decay, "--lr-warmup", str(warmup)])
    assert math.isclose(train.learning_rate(args, fraction, step), expected, rel_tol=1e-12)


def test_ray_batch_grows_to_the_sample_budget_as_marching_gets_sparse():
    # Samples per ray fall as the occupancy grid tightens (110 to 12 on the
    # detailed scene): the rays per step follow, at most doubling a step, and
    # a few steps after each fall the steps hold the budget again.
    budget, groups, rays = 1 << 16, 8, 512
    per_ray = [110.0] * 20 + [40.0] * 20 + [12.0] * 20 + [0.1] * 40
    held = []
    for step, spr in enumerate(per_ray):
        samples = int(rays * spr)
        nxt = train.next_batch(rays, samples, budget, groups)
        assert rays / 2 <= nxt <= 2 * rays and nxt % groups == 0
        rays = nxt
        if step % 20 == 19 and spr > 1:
            held.append(rays * spr / budget)
    assert all(0.95 < h < 1.01 for h in held), held
    assert rays == 1 << 18  # and no more, however empty the rays
