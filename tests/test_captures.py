"""Capture folders: every layout gives the same rays for the same view, the
loaded set is normalised (and the transform undoes it), masks composite over
the chosen background, images read at any bit depth and orientation, bad
input stops with one line naming the file, and structure from motion poses
rendered photos."""
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
import torch

from lumivox_app.data import (capture_example as ex, captures, images,
                              transforms_json, views)
from lumivox_app.data.cameras import CameraSet, DataError, undistort, distort

pytestmark = pytest.mark.host_tensors

SIZE = 20


@pytest.fixture(scope="module")
def photos(tmp_path_factory):
    """Two small sets of rendered photos with masks: a distorted lens and a plain pinhole."""
    out = {}
    for name, distortion in (("distorted", ex.DISTORTION), ("radial", (-0.06, 0.01, 0, 0, 0)),
                             ("pinhole", (0, 0, 0, 0, 0))):
        folder = tmp_path_factory.mktemp(name)
        out[name] = (folder, ex.write_photos(folder, ex.cameras(9, SIZE, distortion=distortion),
                                             masks=True))
    return out


def fresh(photos, kind, tmp_path):
    """A copy of a photo set's folder (so each layout writes its own files)."""
    src, cams = photos[kind]
    dst = tmp_path / kind
    shutil.copytree(src, dst)
    moved = CameraSet(**{**cams.__dict__, "images": [dst / p.relative_to(src) for p in cams.images],
                         "masks": [dst / p.relative_to(src) for p in cams.masks]})
    return dst, moved


def write_layout(layout, folder, cams):
    if layout == "transforms":
        transforms_json.write(folder, cams)
    elif layout == "poses_bounds":
        ex.write_poses_bounds(folder, cams)
    elif layout == "synthetic":
        ex.write_synthetic(folder, cams, torch.arange(len(cams)) % 4 == 0)
    else:
        model, binary = layout.split("-")
        ex.write_colmap(folder, cams, model, binary == "bin")


def reader_rays(layout, folder):
    """World rays of every view as the reader of that layout gives them, in the file's order."""
    if layout == "synthetic":
        out = []
        for split in ("transforms_train.json", "transforms_test.json"):
            v = views.load_transforms(folder, split)
            o, d = views.camera_rays(v["intrinsics"], SIZE, SIZE, v["poses"])
            out += list(zip(o.double().split(SIZE * SIZE), d.double().split(SIZE * SIZE)))
        return out
    cams, _ = captures.read_cameras(folder)
    return [cams.rays(i) for i in range(len(cams))]


@pytest.mark.parametrize("kind,layout", [
    ("distorted", "transforms"), ("distorted", "OPENCV-bin"), ("distorted", "OPENCV-txt"),
    ("radial", "RADIAL-bin"), ("radial", "transforms"),
    ("pinhole", "poses_bounds"), ("pinhole", "synthetic"), ("pinhole", "SIMPLE_PINHOLE-txt"),
    ("pinhole", "PINHOLE-bin"),
])
def test_every_layout_gives_the_same_rays(photos, tmp_path, kind, layout):
    folder, cams = fresh(photos, kind, tmp_path)
    write_layout(layout, folder, cams)
    got = reader_rays(layout, folder)
    order = list(range(len(cams)))
    if layout == "synthetic":  # train views first, then held-out ones
        held = torch.arange(len(cams)) % 4 == 0
        order = torch.nonzero(~held).flatten().tolist() + torch.nonzero(held).flatten().tolist()
    assert len(got) == len(cams)
    for (o, d), i in zip(got, order):
        o_true, d_true = cams.rays(i)
        torch.testing.assert_close(o, o_true, atol=1e-5, rtol=0)
        torch.testing.assert_close(d, d_true, atol=1e-5, rtol=0)


def test_distortion_is_inverted_where_it_bends_most():
    x, y = torch.meshgrid(torch.linspace(-0.7, 0.7, 41, dtype=torch.float64),
                          torch.linspace(-0.7, 0.7, 41, dtype=torch.float64), indexing="ij")
    for coeffs in (ex.DISTORTION, (0.2, -0.05, 0.01, 0.004, -0.003), (0.1, 0, 0, 0, 0)):
        xu, yu = undistort(*distort(x, y, coeffs), coeffs)
        assert float((xu - x).abs().max()) < 1e-12 and float((yu - y).abs().max()) < 1e-12


def test_capture_loads_normalised_with_masks_and_split(photos, tmp_path, monkeypatch):
    monkeypatch.setattr(captures, "cache_folder", lambda: tmp_path / "cache")
    folder, cams = fresh(photos, "distorted", tmp_path)
    transforms_json.write(folder, cams)
    log = []
    background = (0.2, 0.4, 0.6)
    train, test = captures.load(folder, background=background, log=log.append)
    assert any("every 8th image" in line for line in log)
    held = torch.arange(len(cams)) % 8 == 0
    assert len(test["images"]) == int(held.sum()) and len(train["images"]) == len(cams) - int(held.sum())
    # The cameras' mean up is +y; the transform moves the capture's rays onto the training ones.
    t = torch.tensor(train["normalisation"]["transform"], dtype=torch.float64)
    up = -torch.cat([train["poses"], test["poses"]])[:, :3, 1].mean(0)
    assert float(up[1] / up.norm()) > 0.999
    o_true, d_true = cams.rays(1)
    o, d, _ = train["rays"]
    torch.testing.assert_close(o[:SIZE * SIZE].double(), o_true @ t[:3, :3].T + t[:3, 3], atol=1e-5, rtol=0)
    torch.testing.assert_close(d[:SIZE * SIZE].double(), d_true @ t[:3, :3].T / t[:3, :3].det() ** (1 / 3),
                               atol=1e-5, rtol=0)
    # The scene's objects lie within the box [-1, 1]^3 and the cameras outside it.
    centre = t[:3, 3]
    assert float(centre.norm()) < 0.2 and float(train["poses"][:, :3, 3].norm(dim=1).min()) > 1.0
    assert train["near"] < float(train["poses"][:, :3, 3].norm(dim=1).min()) - 1 < train["far"]
    # Masked-out pixels show the background; the second load comes from the cache file.
    from PIL import Image

    mask = torch.from_numpy(np.asarray(Image.open(cams.masks[1]), dtype=np.float32) / 255)
    outside = train["images"][0][mask == 0]
    assert len(outside) and torch.allclose(outside, torch.tensor(background), atol=1e-6)
    first = len(log)
    again, _ = captures.load(folder, background=background, log=log.append)
    assert any(line.startswith("images from the cache") for line in log[first:])
    assert not any(line.startswith("images from the cache") for line in log[:first])
    assert torch.equal(again["images"], train["images"])


def test_a_file_with_its_own_box_keeps_its_frame(photos, tmp_path, monkeypatch):
    monkeypatch.setattr(captures, "cache_folder", lambda: tmp_path / "cache")
    folder, cams = fresh(photos, "pinhole", tmp_path)
    transforms_json.write(folder, cams, extra={"aabb": [-1.2, -0.7, -1.2, 1.2, 0.9, 1.2], "near": 1.5,
                                               "far": 4.5})
    train, test = captures.load(folder, log=lambda line: None, cache=False)
    assert train["aabb"] == [-1.2, -0.7, -1.2, 1.2, 0.9, 1.2] and (train["near"], train["far"]) == (1.5, 4.5)
    held = torch.arange(len(cams)) % 8 == 0
    torch.testing.assert_close(test["poses"], cams.c2w[held])


def test_images_keep_sixteen_bits_orientation_and_shrink_by_blocks(tmp_path):
    from PIL import Image

    grey = np.full((4, 6), 40000, np.uint16)
    Image.fromarray(grey).save(tmp_path / "grey16.png")
    assert Image.open(tmp_path / "grey16.png").mode.startswith("I")
    expected = torch.full((4, 6, 3), 40000 / 65535)
    torch.testing.assert_close(views.read_image(tmp_path / "grey16.png"), expected)
    torch.testing.assert_close(images.read_rgba(tmp_path / "grey16.png")[..., :3], expected)
    # An image stored sideways with EXIF orientation 6 (turn 90 degrees clockwise to view).
    pixels = np.zeros((4, 6, 3), np.uint8)
    pixels[0, 0] = 255                          # stored top-left ...
    exif = Image.Exif()
    exif[0x0112] = 6
    Image.fromarray(pixels).save(tmp_path / "turned.png", exif=exif)
    upright = images.read_rgba(tmp_path / "turned.png")
    assert upright.shape[:2] == (6, 4) and images.image_size(tmp_path / "turned.png") == (4, 6)
    assert float(upright[0, 3, 0]) == 1.0      # ... shown top-right
    # Downscaling averages whole blocks; the partial last block is dropped.
    ramp = (np.arange(5 * 7 * 3) % 251).astype(np.uint8).reshape(5, 7, 3)
    Image.fromarray(ramp).save(tmp_path / "ramp.png")
    small = images.read_rgba(tmp_path / "ramp.png", 2)[..., :3]
    blocks = torch.from_numpy(ramp[:4, :6].astype(np.float32)).reshape(2, 2, 3, 2, 3).mean((1, 3)) / 255
    torch.testing.assert_close(small, blocks, atol=1 / 255, rtol=0)


def test_frame_names_with_dots_are_not_extensions(tmp_path):
    from PIL import Image

    Image.fromarray(np.zeros((4, 4, 3), np.uint8)).save(tmp_path / "r_0.5.png")
    meta = {"camera_angle_x": 0.8, "frames": [{"file_path": "./r_0.5",
                                               "transform_matrix": np.eye(4).tolist()}]}
    (tmp_path / "transforms.json").write_text(json.dumps(meta))
    assert views.load_transforms(tmp_path)["images"].shape == (1, 4, 4, 3)
    assert transforms_json.read(tmp_path).images[0].name == "r_0.5.png"


def _json_case(edit, text=None):
    def make(folder, cams):
        transforms_json.write(folder, cams)
        path = folder / "transforms.json"
        meta = json.loads(path.read_text())
        edit(meta)
        path.write_text(text or json.dumps(meta))
        return path
    return make


def _truncate(folder, cams):
    model = ex.write_colmap(folder, cams, "OPENCV", True)
    data = (model / "images.bin").read_bytes()
    (model / "images.bin").write_bytes(data[:len(data) // 2])
    return model / "images.bin"


def _unknown_model(folder, cams):
    model = ex.write_colmap(folder, cams, "PINHOLE", False)
    text = (model / "cameras.txt").read_text().replace("PINHOLE", "FOV")
    (model / "cameras.txt").write_text(text)
    return model / "cameras.txt"


def _more_poses(folder, cams):
    ex.write_poses_bounds(folder, cams)
    cams.images[-1].unlink()
    return folder / "poses_bounds.npy"


def _mask_size(folder, cams):
    from PIL import Image

    transforms_json.write(folder, cams)
    Image.fromarray(np.zeros((SIZE + 2, SIZE, 3), np.uint8)).save(cams.masks[3])
    return cams.masks[3]


def _missing_image(folder, cams):
    transforms_json.write(folder, cams)
    cams.images[2].unlink()
    return folder / "transforms.json"


BAD = {
    "missing image": (_missing_image, "frame 2 (images/view_002.png): image"),
    "more poses than images": (_more_poses, "9 poses but 8 images"),
    "unknown camera model": (_unknown_model, "model FOV, not supported"),
    "truncated binary model": (_truncate, "truncated"),
    "mask of another size": (_mask_size, f"mask is {SIZE}x{SIZE + 2} pixels"),
    "frame without file_path": (_json_case(lambda m: m["frames"][1].pop("file_path")), "frame 1: missing 'file_path'"),
    "frame without transform_matrix": (_json_case(lambda m: m["frames"][4].pop("transform_matrix")),
                                       "frame 4 (images/view_004.png): missing 'transform_matrix'"),
    "invalid JSON": (_json_case(lambda m: None, '{"frames": [}'), "invalid JSON"),
    "frames as an object": (_json_case(lambda m: m.update(frames={"a": 1})), "'frames' must be a non-empty list"),
    "NaN in a pose": (_json_case(lambda m: m["frames"][0]["transform_matrix"][0].__setitem__(1, float("nan"))),
                      "frame 0 (images/view_000.png): 'transform_matrix' has a non-finite entry"),
    "NaN focal length": (_json_case(lambda m: m["frames"][5].__setitem__("fl_x", float("nan"))),
                         "frame 5 (images/view_005.png): 'fx' must be a finite number"),
    "unsupported camera_model": (_json_case(lambda m: m["frames"][6].update(camera_model="OPENCV_FISHEYE")),
                                 "frame 6 (images/view_006.png): camera_model 'OPENCV_FISHEYE' is not supported"),
}


@pytest.mark.parametrize("case", list(BAD))
def test_bad_input_stops_with_one_line_naming_the_file(photos, tmp_path, monkeypatch, case):
    monkeypatch.setattr(captures, "cache_folder", lambda: tmp_path / "cache")
    folder, cams = fresh(photos, "pinhole", tmp_path)
    make, words = BAD[case]
    path = make(folder, cams)
    with pytest.raises(DataError) as err:
        captures.load(folder, log=lambda line: None)
    message = str(err.value)
    assert "\n" not in message and str(path) in message and words in message, message


@pytest.mark.parametrize("case", ["frame without file_path", "frame without transform_matrix",
                                  "invalid JSON", "frames as an object", "NaN in a pose"])
def test_synthetic_loader_names_the_file_and_frame_of_bad_input(photos, tmp_path, case):
    folder, cams = fresh(photos, "pinhole", tmp_path)
    make, words = BAD[case]
    path = make(folder, cams)
    with pytest.raises(DataError) as err:
        views.load_transforms(folder)
    assert str(path) in str(err.value) and words in str(err.value), str(err.value)


def test_nan_focal_in_the_synthetic_layout_is_named(tmp_path):
    from PIL import Image

    Image.fromarray(np.zeros((4, 4, 3), np.uint8)).save(tmp_path / "a.png")
    meta = {"camera_angle_x": float("nan"), "frames": [{"file_path": "a", "transform_matrix": np.eye(4).tolist()}]}
    (tmp_path / "transforms.json").write_text(json.dumps(meta))
    with pytest.raises(DataError, match=r"transforms.json: focal length must be a finite positive"):
        views.load_transforms(tmp_path)


def run_train(args, cache, cwd):
    env = {**os.environ, "OMP_NUM_THREADS": "1", "LUMIVOX_CACHE": str(cache)}
    return subprocess.run([sys.executable, "-m", "lumivox_app.training.train", *args, "--threads", "1",
                           "--no-progress", "--time-budget", "0", "--eval-pixels", "64"],
                          capture_output=True, text=True, cwd=cwd, env=env)


def test_training_on_a_capture_stores_the_normalisation_and_bad_input_writes_nothing(photos, tmp_path):
    folder, cams = fresh(photos, "pinhole", tmp_path)
    ex.write_poses_bounds(folder, cams)
    proc = run_train(["--data", str(folder), "--steps", "2", "--out-dir", "out"], tmp_path / "cache", tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "poses_bounds.npy, 9 images" in proc.stdout and "every 8th image" in proc.stdout
    config = torch.load(tmp_path / "out" / "checkpoint.pt", weights_only=False)["config"]
    assert config["normalisation"]["layout"] == "poses_bounds.npy"
    assert config["grid"]["aabb"] == [-1.0, -1.0, -1.0, 1.0, 1.0, 1.0]
    (folder / "poses_bounds.npy").write_bytes(b"not an array")
    proc = run_train(["--data", str(folder), "--steps", "2", "--out-dir", "bad_out"], tmp_path / "cache", tmp_path)
    assert proc.returncode != 0 and not (tmp_path / "bad_out").exists()
    assert proc.stderr.strip().count("\n") == 0 and str(folder / "poses_bounds.npy") in proc.stderr, proc.stderr


def test_photos_that_do_not_register_get_a_clear_error(tmp_path):
    pytest.importorskip("pycolmap")
    from PIL import Image

    (tmp_path / "images").mkdir()
    for i in range(3):  # featureless photos: nothing to match
        Image.fromarray(np.full((32, 32, 3), 90 + i, np.uint8)).save(tmp_path / "images" / f"{i}.png")
    assert captures.detect(tmp_path) == "photos"
    with pytest.raises(DataError, match=r"registered 0 of 3 photos; it needs more overlap"):
        captures.load(tmp_path, log=lambda line: None)
    assert not (tmp_path / "transforms.json").exists()


PEAK = r"""
import sys
from pathlib import Path
from lumivox_app.data import captures, images

def status(key):  # kB
    line = next(l for l in open("/proc/self/status") if l.startswith(key + ":"))
    return int(line.split()[1]) * 1024

cams, _ = captures.read_cameras(Path(sys.argv[1]))
images.read_rgba(cams.images[0], 8)  # the decoders loaded before the baseline
open("/proc/self/clear_refs", "w").write("5")  # the peak (VmHWM) starts again from here
before = status("VmRSS")
loaded = images.load_images(cams, 1, (0.0, 0.0, 0.0))
print(status("VmHWM") - before, loaded.numel() * loaded.element_size())
"""


@pytest.mark.skipif(bool(os.environ.get("LUMIVOX_SANITIZED")),
                    reason="the sanitizers' allocator adds shadow memory and redzones to every "
                    "allocation; the bound is measured in the plain run")
def test_loading_large_photos_peaks_within_twice_their_size(tmp_path):
    from PIL import Image

    (tmp_path / "images").mkdir()
    size = 1000
    ramp = np.linspace(0, 255, size, dtype=np.float32)
    for i in range(6):  # smooth, so that the files are small and decode fast
        pixels = np.stack([ramp[None, :].repeat(size, 0), ramp[:, None].repeat(size, 1),
                           np.full((size, size), 40.0 * i, np.float32)], -1).astype(np.uint8)
        Image.fromarray(pixels).save(tmp_path / "images" / f"{i}.jpg", quality=90)
    cams = ex.cameras(6, size, distortion=(0, 0, 0, 0, 0))
    cams.images = sorted((tmp_path / "images").iterdir())
    transforms_json.write(tmp_path, cams)
    proc = subprocess.run([sys.executable, "-c", PEAK, str(tmp_path)], capture_output=True, text=True,
                          env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert proc.returncode == 0, proc.stderr
    grown, loaded = map(int, proc.stdout.split())
    assert loaded == 6 * size * size * 3 * 4
    assert grown <= 2 * loaded, (grown, loaded)


def test_downscale_reads_images_n_or_shrinks_alike(photos, tmp_path, monkeypatch):
    """`--downscale 2` on poses_bounds.npy: from images_2/ when present, else
    by shrinking images/; the same pixels (to 8-bit rounding) and the same rays.
    The masks stay at full size either way."""
    from PIL import Image

    monkeypatch.setattr(captures, "cache_folder", lambda: tmp_path / "cache")
    folder, cams = fresh(photos, "pinhole", tmp_path)
    ex.write_poses_bounds(folder, cams)
    shrunk, _ = captures.load(folder, downscale=2, log=lambda line: None, cache=False)
    (folder / "images_2").mkdir()
    for path in cams.images:
        half = images.read_rgba(path, 2)[..., :3]
        Image.fromarray(ex.to_uint8(half)).save(folder / "images_2" / path.name)
    log = []
    small, _ = captures.load(folder, downscale=2, log=log.append, cache=False)
    assert any("images_2" in line for line in log)
    assert small["images"].shape[1:3] == (SIZE // 2, SIZE // 2)
    torch.testing.assert_close(small["images"], shrunk["images"], atol=1 / 255, rtol=0)
    for a, b in zip(small["rays"][:2], shrunk["rays"][:2]):
        torch.testing.assert_close(a, b, atol=1e-6, rtol=0)


def test_structure_from_motion_sees_turned_photos_upright(tmp_path):
    from PIL import Image

    from lumivox_app.data import sfm

    exif = Image.Exif()
    exif[0x0112] = 6
    Image.fromarray(np.zeros((4, 6, 3), np.uint8)).save(tmp_path / "a.png")
    assert sfm._upright([tmp_path / "a.png"], tmp_path / "upright") is None
    Image.fromarray(np.zeros((4, 6, 3), np.uint8)).save(tmp_path / "b.png", exif=exif)
    folder = sfm._upright([tmp_path / "a.png", tmp_path / "b.png"], tmp_path / "upright")
    assert Image.open(folder / "b.png").size == (4, 6) and Image.open(folder / "a.png").size == (6, 4)
