"""lumivox-train's optional recipe parts (random background, distortion and
entropy regularisers, weight decay): off they change nothing (test_train),
on they change what they should, and runs stay the same bits at any
thread count."""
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
             "--weight-decay", "1e-6"]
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
])
def test_flags_refused_where_they_cannot_apply(flags, message, detail_folder, tmp_path):
    with pytest.raises(cli.UsageError, match=message):
        train.main(["--data", str(detail_folder), "--out-dir", str(tmp_path), *flags])


def test_random_background_needs_alpha(tmp_path):
    with pytest.raises(cli.UsageError, match="--random-background needs images with an alpha"):
        train.main(["--data", "spheres", "--views", "2", "--test-views", "1", "--height", "8",
                    "--width", "8", "--steps", "1", "--out-dir", str(tmp_path),
                    "--random-background"])
