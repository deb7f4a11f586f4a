"""The training example: the transforms.json loader (on hand-made folders and
on the detailed scene's), SSIM against scikit-image, short runs of the grid
and dense fields that lower the loss and leave checkpoints that render the
same images, byte-identical checkpoints at 1 and 2 threads, and two-process
runs whose loss curves follow the one-process curves."""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

from conftest import ROOT

from lumivox_app.data import scene, views

# The example programs keep their data, cameras and initial weights on the
# CPU and move what the kernels read to the device, so the device audit
# leaves these tests alone.
pytestmark = pytest.mark.host_tensors

# The training command, run as its module (torchrun takes it with -m too).
TRAIN = ["-m", "lumivox_app.training.train"]
# A tiny run of the dense field: small views of the soft spheres, a narrow network, few depths.
TINY = ["--data", "spheres", "--model", "dense", "--views", "6", "--test-views", "2", "--height", "12", "--width", "12",
        "--reference-samples", "64", "--hidden", "32", "--layers", "2", "--frequencies", "4",
        "--coarse", "12", "--fine", "12", "--batch", "256", "--time-budget", "0",
        "--eval-every", "1e9", "--eval-pixels", "64", "--no-progress", "--threads", "1"]


# LeakSanitizer's own tracer now and then dies at a process's exit ("Tracer
# caught signal 11", then "LeakSanitizer has encountered a fatal error"),
# after the run has finished: that is the tool failing, not a leak found
# (which it reports as "detected memory leaks"), so such a run is made
# again, once.
LSAN_CRASH = "LeakSanitizer has encountered a fatal error"


def run(cmd, cwd):
    for attempt in range(2):
        proc = subprocess.run(cmd, capture_output=True, text=True, cwd=cwd,
                              env={**os.environ, "OMP_NUM_THREADS": "1"})
        if not (os.environ.get("LUMIVOX_SANITIZED") and LSAN_CRASH in proc.stderr and
                "detected memory leaks" not in proc.stderr):
            break
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def write_folder(folder, intrinsics_keys, height=6, width=8):
    """Two views of the analytic scene as 8-bit PNGs, with OpenGL-style poses;
    the second has an alpha channel that halves it."""
    from PIL import Image

    K = scene.intrinsics(height, width)
    centres = [torch.tensor([0.5, 1.0, 3.5]), torch.tensor([-3.0, 0.4, -1.9])]
    poses = [scene.pose(c) for c in centres]
    data = views.render_views(poses, height, width, samples=64)
    frames = []
    for i, (img, c2w) in enumerate(zip(data["images"], poses)):
        pixels = (img * 255 + 0.5).to(torch.uint8)
        if i == 1:  # RGBA with alpha 0.5: premultiplied on loading
            alpha = torch.full((height, width, 1), 128, dtype=torch.uint8)
            Image.fromarray(torch.cat([pixels, alpha], 2).cpu().numpy(), "RGBA").save(folder / "b.png")
            frames.append({"file_path": "./b", "transform_matrix": (c2w @ views.GL_TO_CV).tolist()})
        else:
            Image.fromarray(pixels.cpu().numpy(), "RGB").save(folder / "a.png")
            frames.append({"file_path": "a.png", "transform_matrix": (c2w @ views.GL_TO_CV).tolist()})
    focal = float(K[0, 0])
    meta = {"frames": frames}
    if intrinsics_keys == "angle":
        meta["camera_angle_x"] = 2 * math.atan(0.5 * width / focal)
    else:
        meta.update(fl_x=focal, fl_y=focal, cx=float(K[0, 2]), cy=float(K[1, 2]), w=width, h=height)
    (folder / "transforms.json").write_text(json.dumps(meta))
    return data


@pytest.mark.parametrize("intrinsics_keys", ["angle", "focal"])
def test_transforms_loader_reads_poses_intrinsics_and_images(tmp_path, intrinsics_keys):
    made = write_folder(tmp_path, intrinsics_keys)
    loaded = views.load_transforms(tmp_path)
    K = made["intrinsics"]
    assert loaded["images"].shape == (2, 6, 8, 3)
    # 8-bit images; the RGBA one comes back premultiplied by its alpha (128/255).
    torch.testing.assert_close(loaded["images"][0], made["images"][0], atol=0.5 / 255 + 1e-6, rtol=0)
    torch.testing.assert_close(loaded["images"][1], made["images"][1] * 128 / 255,
                               atol=0.5 / 255 + 1e-6, rtol=0)
    # The camera angle gives the focal length; the principal point then sits
    # at the image centre (w/2, h/2) rather than at the pixel grid's middle.
    expected = K.clone()
    if intrinsics_keys == "angle":
        expected[0, 2], expected[1, 2] = 4.0, 3.0
    torch.testing.assert_close(loaded["intrinsics"], expected)
    # The rays through the loaded poses are those the views were rendered with.
    torch.testing.assert_close(loaded["poses"], made["poses"])
    o, d = views.camera_rays(loaded["intrinsics"], 6, 8, loaded["poses"])
    if intrinsics_keys == "focal":
        o_ref, d_ref = views.camera_rays(K, 6, 8, made["poses"])
        torch.testing.assert_close(d, d_ref)
        torch.testing.assert_close(o, o_ref)


def test_transforms_loader_downscales_and_refuses_missing_intrinsics(tmp_path):
    write_folder(tmp_path, "focal", height=8, width=8)
    half = views.load_transforms(tmp_path, downscale=2)
    assert half["images"].shape == (2, 4, 4, 3)
    full = views.load_transforms(tmp_path)
    torch.testing.assert_close(half["intrinsics"][:2], full["intrinsics"][:2] / 2)
    meta = json.loads((tmp_path / "transforms.json").read_text())
    del meta["fl_x"]
    (tmp_path / "transforms.json").write_text(json.dumps(meta))
    with pytest.raises(ValueError, match="camera_angle_x or fl_x"):
        views.load_transforms(tmp_path)


# lumivox_app/field/nerf.py's plain-PyTorch engine draws its weights and jitter from CPU
# generators (a reference engine for the CPU).
@pytest.mark.host_tensors
def test_engines_shade_and_composite_alike():
    """The lumivox field and the plain PyTorch one start from the same weights
    and give the same densities, colours and composited pixels (float32
    rounding apart) at the same depths."""
    from lumivox_app.field import nerf

    fields = {name: cls(4, 32, 2, seed=3) for name, (cls, _) in nerf.ENGINES.items()}
    o, d = views.camera_rays(scene.intrinsics(8, 8), 8, 8, [scene.pose([0.0, 1.0, 3.6])])
    n = o.shape[0]
    near, far = torch.full((n,), scene.NEAR), torch.full((n,), scene.FAR)
    depths = nerf.TorchOps.stratified_depths(near, far, 24, jitter=True, seed=5)
    deltas = nerf.interval_lengths(depths, near, far)
    out = {}
    for name, (_, ops) in nerf.ENGINES.items():
        sigma, rgb = nerf.shade(fields[name], o, d, depths)
        out[name] = (sigma, rgb, *ops.composite(sigma, rgb, deltas, depths))
    assert out["torch"][0].max() > 0.1  # something to see
    for a, b in zip(out["lumivox"], out["torch"]):
        torch.testing.assert_close(a, b, atol=1e-5, rtol=1e-4)


def test_training_lowers_the_loss_and_the_checkpoint_renders_the_same(tmp_path):
    out = tmp_path / "out"
    run([sys.executable, *TRAIN, *TINY, "--steps", "40", "--out-dir", str(out)], tmp_path)
    history = json.loads((out / "history.json").read_text())
    loss = history["loss"]
    assert len(loss) == 40
    assert sum(loss[-5:]) < 0.5 * sum(loss[:5]), loss
    assert len(history["held_out_psnr"]) == 2
    assert (out / "curves.png").read_bytes()[:4] == b"\x89PNG"
    # --render at the first held-out pose writes the PNG the run wrote for it.
    camera = scene.sphere_positions(2, twist=1.0)[0].tolist()
    png = tmp_path / "again.png"
    run([sys.executable, *TRAIN, "--render", str(out / "checkpoint.pt"), "--camera", *map(str, camera),
         "--output", str(png)], tmp_path)
    assert png.read_bytes() == (out / "held_out_0.png").read_bytes()


# The sanitizer run checks lumivox's kernels, which the one-process run above
# covers; under it, the distributed launcher and gloo would be checked too.
@pytest.mark.skipif(bool(os.environ.get("LUMIVOX_SANITIZED")),
                    reason="PyTorch's distributed engine under the sanitizers")
def test_two_processes_follow_the_one_process_loss_curve(tmp_path):
    """Same seed and global batch: each process takes half the rays, and the
    averaged gradients give the one-process curve up to float32 reduction
    order."""
    steps = ["--steps", "6"]
    run([sys.executable, *TRAIN, *TINY, *steps, "--out-dir", str(tmp_path / "one")], tmp_path)
    run([sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc_per_node=2",
         *TRAIN, *TINY, *steps, "--out-dir", str(tmp_path / "two")], tmp_path)
    one = json.loads((tmp_path / "one" / "history.json").read_text())
    two = json.loads((tmp_path / "two" / "history.json").read_text())
    assert two["processes"] == 2
    # Float32 sums in another order differ in the last bits; Adam's
    # normalised steps keep such differences near that size.
    torch.testing.assert_close(torch.tensor(two["loss"]), torch.tensor(one["loss"]),
                               rtol=1e-4, atol=0)
    assert one["loss"][0] != one["loss"][-1]


# ------------------------------------------------------------- the grid field

@pytest.mark.skipif(not (sys.platform.startswith("linux") and os.uname().machine == "x86_64")
                    or bool(os.environ.get("LUMIVOX_SANITIZED")),
                    reason="counts the kernel's page faults under glibc's own allocator")
def test_tools_keep_freed_memory_for_the_next_tensors():
    """A tensor smaller than one just freed faults in fresh pages by default
    (glibc unmaps the freed block); after keep_freed_memory it reuses them.
    The freed block is the larger one: a block of exactly the same size
    may not hold the next aligned request (torch asks for its alignment on
    top of the size), and whether its freed neighbours make up the
    difference depends on what else the process allocated, down to the
    size of its environment."""
    code = """
import resource, sys, torch
from lumivox_app.field import model
def faults():
    torch.empty(1 << 25).fill_(1.0)  # 128 MB, freed at once
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    torch.empty(1 << 24).fill_(2.0)  # 64 MB
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
print(faults(), model.keep_freed_memory(), faults())
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True,
                         text=True, check=True, env={**os.environ, "OMP_NUM_THREADS": "1"}).stdout
    fresh, took, kept = out.split()
    assert int(fresh) > 10000 and took == "True" and int(kept) < 1000, out


@pytest.fixture(scope="module")
def detail_folder(tmp_path_factory):
    """The detailed scene at 24 x 24, four training and two held-out views,
    one ray per pixel."""
    from lumivox_app.data import scene_detail

    folder = tmp_path_factory.mktemp("detail")
    scene_detail.write(folder, size=24, train=4, test=2, supersample=1)
    return folder


# A tiny grid run: a small table, a coarse grid, a few thousand samples a step.
GRID = ["--log2-table", "12", "--finest-resolution", "48", "--occupancy-resolution", "16",
        "--steps-across", "128", "--sample-budget", "4096", "--batch", "64", "--time-budget", "0",
        "--eval-every", "1e9", "--eval-pixels", "64", "--no-progress"]


def test_loader_reads_the_detailed_scene_as_it_was_rendered(detail_folder):
    """The loaded poses and intrinsics give the rays the views were rendered
    with, and each pixel (one ray, composited on white) is the shading of
    that ray, to 8 bits."""
    from lumivox_app.data import scene_detail

    data = views.load_transforms(detail_folder, "transforms_train.json")
    assert data["images"].shape == (4, 24, 24, 3)
    assert (data["near"], data["far"]) == (scene_detail.NEAR, scene_detail.FAR)
    assert data["white_background"] and data["aabb"] == [-1.0, -1.0, -1.0, 1.0, 1.0, 1.0]
    o, d = views.camera_rays(data["intrinsics"], 24, 24, data["poses"])
    for k, centre in enumerate(scene_detail.camera_positions(4)):
        rgb, alpha = scene_detail.render_view(scene_detail.pose(centre), 24,
                                              scene_detail.FOCAL * 24 / scene_detail.SIZE, 1)
        view = slice(k * 576, (k + 1) * 576)
        colour, cover = scene_detail.shade(o[view].double(), d[view].double())
        torch.testing.assert_close(cover.reshape(24, 24), alpha)
        expected = (rgb * alpha[..., None] + 1 - alpha[..., None]).float()
        torch.testing.assert_close(data["images"][k], expected, atol=0.5 / 255 + 1e-6, rtol=0)
        assert 0.1 < float(alpha.mean()) < 0.9  # objects and background in every view
    # On black unless asked otherwise.
    black = views.load_transforms(detail_folder, "transforms_train.json", white_background=False)
    assert float(black["images"].min()) == 0.0 and float(data["images"].max()) == 1.0


def test_ssim_matches_scikit_image():
    skimage_metrics = pytest.importorskip("skimage.metrics")
    from lumivox_app.training import metrics

    gen = torch.Generator().manual_seed(0)
    a = torch.rand(40, 37, 3, generator=gen, dtype=torch.float64)
    for noise in (0.02, 0.3):
        b = (a + noise * torch.randn(40, 37, 3, generator=gen, dtype=torch.float64)).clamp(0, 1)
        expected = skimage_metrics.structural_similarity(
            a.numpy(), b.numpy(), gaussian_weights=True, sigma=1.5, use_sample_covariance=False,
            data_range=1.0, channel_axis=-1)
        assert metrics.ssim(a, b) == pytest.approx(expected, rel=1e-12, abs=1e-12)
    assert metrics.ssim(a, a) == pytest.approx(1.0)


# Whole training runs take minutes under the sanitizers; the operators they
# use have their own tests there.
heavy = pytest.mark.skipif(bool(os.environ.get("LUMIVOX_SANITIZED")),
                           reason="whole training runs under the sanitizers")


@heavy
def test_grid_training_lowers_the_loss_and_the_checkpoint_renders_the_same(tmp_path, detail_folder):
    from lumivox_app.field import model as models

    out = tmp_path / "out"
    stdout = run([sys.executable, *TRAIN, "--data", str(detail_folder), *GRID, "--steps", "40",
                  "--threads", "1", "--out-dir", str(out), "--video", str(tmp_path / "orbit.gif"),
                  "--video-frames", "3"], tmp_path)
    history = json.loads((out / "history.json").read_text())
    loss = history["loss"]
    assert len(loss) == 40
    assert sum(loss[-5:]) < 0.5 * sum(loss[:5]), loss
    # The rays per step follow the sample budget, in whole ray groups.
    assert all(r % 8 == 0 for r in history["rays"]) and history["rays"][-1] != 64
    assert len(history["held_out_psnr"]) == len(history["held_out_ssim"]) == 2
    assert "held-out PSNR per view: " in stdout
    assert (tmp_path / "orbit.gif").read_bytes()[:3] == b"GIF"
    # The checkpoint alone renders the first held-out view as the run did.
    field, occupancy, config = models.load_checkpoint(out / "checkpoint.pt")
    assert config["model"] == "grid" and config["step"] == 40 and occupancy.occupancy.dtype == torch.bool
    camera = views.load_transforms(detail_folder, "transforms_test.json")["poses"][0][:3, 3]
    png = tmp_path / "again.png"
    run([sys.executable, *TRAIN, "--render", str(out / "checkpoint.pt"), "--camera",
         *map(str, camera.tolist()), "--output", str(png), "--png-scale", "1"], tmp_path)
    from PIL import Image

    again = torch.from_numpy(np.asarray(Image.open(png), dtype=np.float32))
    first = torch.from_numpy(np.asarray(Image.open(out / "held_out_0.png"), dtype=np.float32))
    torch.testing.assert_close(again, first[::2, :48:2], atol=1.0, rtol=0)


@heavy
def test_grid_checkpoints_are_byte_identical_at_one_and_two_threads(tmp_path, detail_folder):
    """Same seed and steps: the same checkpoint, whatever the thread count
    (the occupancy grid's first update included)."""
    blobs = []
    for name, threads in (("a", 1), ("b", 1), ("c", 2)):
        run([sys.executable, *TRAIN, "--data", str(detail_folder), *GRID, "--steps", "18",
             "--threads", str(threads), "--out-dir", str(tmp_path / name)], tmp_path)
        blobs.append((tmp_path / name / "checkpoint.pt").read_bytes())
    assert blobs[0] == blobs[1] == blobs[2]
    history = json.loads((tmp_path / "a" / "history.json").read_text())
    assert history["loss"][0] != history["loss"][-1]


@heavy
def test_grid_checkpoints_at_the_default_sample_budget_are_byte_identical_at_one_and_two_threads(
        tmp_path, detail_folder):
    """At the default budget a step's element-wise operations pass the size
    where PyTorch splits them across threads (by the fourth step here)."""
    default_budget = GRID[:GRID.index("--sample-budget")] + GRID[GRID.index("--sample-budget") + 2:]
    blobs = []
    for threads in (1, 2):
        out = tmp_path / str(threads)
        run([sys.executable, *TRAIN, "--data", str(detail_folder), *default_budget, "--steps", "4",
             "--threads", str(threads), "--out-dir", str(out)], tmp_path)
        blobs.append((out / "checkpoint.pt").read_bytes())
    assert blobs[0] == blobs[1]
    assert json.loads((tmp_path / "1" / "history.json").read_text())["rays"][-1] >= 512


@pytest.fixture(scope="module")
def grid_checkpoint(tmp_path_factory, detail_folder):
    """A tiny grid field trained for 40 steps, opaque enough that rays end early."""
    out = tmp_path_factory.mktemp("grid_run")
    run([sys.executable, *TRAIN, "--data", str(detail_folder), *GRID, "--steps", "40",
         "--threads", "1", "--out-dir", str(out)], out)
    return out / "checkpoint.pt"


def sharpened_field(checkpoint, folder, engine):
    """The checkpoint's field with a sharper density, so that rays turn
    opaque and end early, and the held-out views' rays at 24 x 24 pixels:
    field, occupancy, config, origins, directions, near, far, ops."""
    from lumivox_app.field import grid
    from lumivox_app.field import model as models

    field, occupancy, config = models.load_checkpoint(checkpoint)
    with torch.no_grad():
        field.density_layers[1][:, 0] *= 12
    data = views.load_transforms(folder, "transforms_test.json")
    o, d = views.camera_rays(data["intrinsics"], 24, 24, data["poses"])
    near, far = torch.full((o.shape[0],), config["near"]), torch.full((o.shape[0],), config["far"])
    return field, occupancy, config, o, d, near, far, grid.make_ops(engine)


@heavy
@pytest.mark.parametrize("engine", ["lumivox", "torch"])
def test_grid_render_runs_the_density_once_and_draws_what_training_draws(grid_checkpoint,
                                                                        detail_folder, engine):
    """Rendering without gradients evaluates the density front to back and
    only where light still reaches: the same samples kept, the same
    densities and features on them, and the image of march + render_rays
    (the same bits with the lumivox engine)."""
    from lumivox_app.field import grid

    field, occupancy, config, o, d, near, far, ops = sharpened_field(grid_checkpoint, detail_folder,
                                                                      engine)
    with torch.no_grad():
        expected = grid.render_rays(field, field, ops, o, d,
                                    grid.march(field, ops, occupancy.occupancy, o, d, near, far))
        image = grid.render_visible(field, ops, occupancy.occupancy, o, d, near, far)
        if engine == "lumivox":
            assert torch.equal(image, expected)
        else:  # the torch engine's matrix products round differently with the batch's size
            torch.testing.assert_close(image, expected, atol=1e-5, rtol=0)

        aabb = torch.tensor(field.config["aabb"])
        offsets, t0, t1 = ops.march_rays(o, d, *grid.clip_to_box(o, d, aabb, near, far),
                                         occupancy.occupancy, aabb, grid.step_size(field.config),
                                         False, 0, 0)
        points, _ = grid.sample_points(field, o, d, t0, t1, offsets)
        sigma, geometry = field.density(ops, points)
        full = ops.visible(sigma, t0, t1, offsets, grid.TERMINATE_BELOW)
        for first in (1, 16):
            s, g = grid.front_densities(field, ops, points, t0, t1, offsets, first=first)
            front = ops.visible(s, t0, t1, offsets, grid.TERMINATE_BELOW)
            for a, b in zip(front, full):
                assert torch.equal(a, b)
            kept = full[3]
            assert torch.equal(s[kept], sigma[kept]) and torch.equal(g[kept], geometry[kept])
            # Samples behind opaque surfaces were never evaluated.
            assert int((s == 0).sum()) > 0.1 * points.shape[0], (int((s == 0).sum()), points.shape)
            # The rounds' own result: the features of the evaluated samples
            # only, each in its own row, the evaluated samples of a ray a run
            # from its first, and every kept sample among them.
            s2, features, rows = grid.front_pass(field, ops, points, t0, t1, offsets, first=first)
            assert torch.equal(s2, s)
            evaluated = (rows >= 0).nonzero().squeeze(1)
            assert torch.equal(rows[evaluated].sort().values, torch.arange(features.shape[0]))
            assert torch.equal(features[rows[evaluated]], geometry[evaluated])
            ray = grid.TorchGridOps._segments(offsets, t0.numel())
            per_ray = torch.zeros(o.shape[0], dtype=torch.int64).index_add_(0, ray[evaluated],
                                                                            torch.ones_like(evaluated))
            position = torch.arange(t0.numel()) - offsets[:-1][ray]
            assert torch.equal(rows >= 0, position < per_ray[ray])
            assert bool((rows[kept] >= 0).all())
        # Rays that miss the box: no samples, no rows, the background.
        away = o / o.norm(dim=1, keepdim=True)
        miss = grid.render_visible(field, ops, occupancy.occupancy, o + 10 * away, away, near, far)
        assert torch.equal(miss, torch.tensor(field.config["background"]).expand_as(miss))


@heavy
@pytest.mark.parametrize("engine", ["lumivox", "torch"])
def test_shown_frames_drop_samples_within_their_bound(grid_checkpoint, detail_folder, engine):
    """Frames only shown drop the samples behind a transmittance of tau: each
    channel moves by at most tau from the image at TERMINATE_BELOW, fewer
    samples are evaluated, and the default (the held-out evaluation's
    image, the viewer's reference view) keeps the training path's bits."""
    from lumivox_app.field import grid
    from lumivox_app.field import model as models
    from lumivox_app.viewer import server

    field, occupancy, config, o, d, near, far, ops = sharpened_field(grid_checkpoint, detail_folder,
                                                                      engine)
    aabb = torch.tensor(field.config["aabb"])
    offsets, t0, t1 = ops.march_rays(o, d, *grid.clip_to_box(o, d, aabb, near, far),
                                     occupancy.occupancy, aabb, grid.step_size(field.config),
                                     False, 0, 0)
    points, _ = grid.sample_points(field, o, d, t0, t1, offsets)
    with torch.no_grad():
        exact = grid.render(field, ops, occupancy, o, d, config["near"], config["far"], extras=True)
        assert torch.equal(exact, grid.render(field, ops, occupancy, o, d, config["near"],
                                              config["far"], extras=True,
                                              threshold=grid.TERMINATE_BELOW))
        evaluated = {}
        for tau in (grid.TERMINATE_BELOW, grid.VIEW_TERMINATE_BELOW, 1 / 64, 0.25):
            shown = grid.render(field, ops, occupancy, o, d, config["near"], config["far"],
                                extras=True, threshold=tau)
            # The dropped weight is under tau; colours and background lie in [0, 1].
            assert float((shown[:, :3] - exact[:, :3]).abs().max()) <= tau + 1e-6, tau
            assert bool((shown[:, 3] <= exact[:, 3] + 1e-6).all())  # opacity only lost
            _, _, rows = grid.front_pass(field, ops, points, t0, t1, offsets, tau)
            evaluated[tau] = int((rows >= 0).sum())
        counts = list(evaluated.values())
        assert all(a >= b for a, b in zip(counts, counts[1:])) and counts[-1] < counts[0], evaluated
        assert float((shown[:, :3] - exact[:, :3]).abs().max()) > 1e-4  # at 0.25 the bound is used

    # The viewer shows frames at VIEW_TERMINATE_BELOW; its reference view
    # (scored against the held-out image) is the evaluation's image.
    renderer = server.FieldRenderer(field, occupancy, dict(config, engine=engine), None)
    c2w, focal = views.load_transforms(detail_folder, "transforms_test.json")["poses"][0], 30.0
    reference = models.render_image(field, occupancy, c2w, 24, 24, focal, engine)
    assert torch.equal(renderer.render(c2w, 24, 24, focal, raw=True, exact=True), reference)
    frame = renderer.render(c2w, 24, 24, focal, raw=True)
    assert float((frame - reference).abs().max()) <= grid.VIEW_TERMINATE_BELOW + 1e-6


@pytest.mark.skipif(bool(os.environ.get("LUMIVOX_SANITIZED")),
                    reason="PyTorch's distributed engine under the sanitizers")
def test_grid_two_processes_follow_the_one_process_loss_curve(tmp_path, detail_folder):
    steps = ["--data", str(detail_folder), *GRID, "--steps", "6", "--threads", "1"]
    run([sys.executable, *TRAIN, *steps, "--out-dir", str(tmp_path / "one")], tmp_path)
    run([sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc_per_node=2",
         *TRAIN, *steps, "--out-dir", str(tmp_path / "two")], tmp_path)
    one = json.loads((tmp_path / "one" / "history.json").read_text())
    two = json.loads((tmp_path / "two" / "history.json").read_text())
    assert two["processes"] == 2
    # The same rays and samples (marching draws per ray group, not per process).
    assert two["rays"] == one["rays"] and two["samples"] == one["samples"]
    torch.testing.assert_close(torch.tensor(two["loss"]), torch.tensor(one["loss"]),
                               rtol=1e-4, atol=0)


@pytest.mark.parametrize("fused", [True, False], ids=["fused", "composed"])
def test_grid_reuse_of_the_density_pass_gives_a_fresh_pass_bits(fused):
    """The lumivox engine keeps its gradient-free density pass (the encoding,
    and without the fused operator the density layers too) and reuses the
    rows of the samples left after early termination: loss and every
    gradient equal a fresh pass's bit for bit."""
    from lumivox_app.field import grid

    config = grid.default_config(finest_resolution=64)
    config.update(log2_table=12)
    gen = torch.Generator().manual_seed(4)
    o = torch.tensor([0.0, 0.2, 2.5]) + 0.3 * torch.randn(48, 3, generator=gen)
    d = torch.nn.functional.normalize(-o + 0.2 * torch.randn(48, 3, generator=gen), dim=1)
    target = torch.rand(48, 3, generator=gen)
    near, far = torch.full((48,), 1.0), torch.full((48,), 5.0)
    occupancy = torch.ones(16, 16, 16, dtype=torch.bool)

    class Fresh(grid.LumivoxGridOps):
        name = "lumivox, fresh pass"

    results = []
    for ops in (grid.LumivoxGridOps(), Fresh()):
        field = grid.GridField(config, seed=1)
        field.fused = fused
        with torch.no_grad():  # dense enough that rays end inside the box
            field.table.uniform_(-1.0, 1.0, generator=torch.Generator().manual_seed(5))
            field.density_layers[1][:, 0] = 0.2
        samples = grid.march(field, ops, occupancy, o, d, near, far, jitter=True, seed=2)
        loss = ops.rendering_loss(grid.render_rays(field, field, ops, o, d, samples), target)
        loss.backward()
        results.append((samples, loss, [p.grad for p in field.parameters()]))
    (kept, loss, grads), (kept_fresh, loss_fresh, grads_fresh) = results
    assert kept.known is not None and kept_fresh.known is None
    aabb = torch.tensor(config["aabb"])
    marched = Fresh().march_rays(o, d, *grid.clip_to_box(o, d, aabb, near, far), occupancy, aabb,
                                 grid.step_size(config), True, 2, 0)
    assert 0 < kept[1].numel() < marched[1].numel()  # termination dropped some samples
    for a, b in zip(kept, kept_fresh):
        assert torch.equal(a, b)
    assert torch.equal(loss, loss_fresh)
    for a, b in zip(grads, grads_fresh):
        assert torch.equal(a, b)
