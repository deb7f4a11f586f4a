"""The four commands as a user runs them, through the installed console
scripts: their help, a tiny real run of each (a grid field trained 30 steps
on small views of the detailed scene), and one line with exit status 2 for
bad input."""
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

# Whole runs of the installed commands, each a process of its own: not under
# the sanitizers (as test_train.py's whole training runs), whose leak
# tracer now and then dies at a process's exit.
pytestmark = [pytest.mark.host_tensors,
              pytest.mark.skipif(bool(os.environ.get("LUMIVOX_SANITIZED")),
                                 reason="whole runs of the commands under the sanitizers")]

BIN = Path(sys.executable).parent
COMMANDS = ["lumivox-train", "lumivox-view", "lumivox-render", "lumivox-export"]
TINY_GRID = ["--log2-table", "12", "--finest-resolution", "48", "--occupancy-resolution", "16",
             "--steps-across", "128", "--sample-budget", "4096", "--batch", "64", "--steps", "30",
             "--time-budget", "0", "--eval-every", "1e9", "--eval-pixels", "64", "--no-progress",
             "--threads", "1", "--png-scale", "1"]


def command(name, *args, cwd, check=True):
    proc = subprocess.run([str(BIN / name), *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env={**os.environ, "OMP_NUM_THREADS": "1"})
    if check:
        assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def png(path):
    from PIL import Image

    return np.asarray(Image.open(path).convert("RGB"), dtype=np.float32)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """(folder, data folder, checkpoint) of a 30-step grid run on 24 x 24 views."""
    from lumivox_app.data import scene_detail

    folder = tmp_path_factory.mktemp("commands")
    scene_detail.write(folder / "data", size=24, train=4, test=2, supersample=1)
    command("lumivox-train", "--data", folder / "data", *TINY_GRID, "--out-dir", folder / "out",
            cwd=folder)
    return folder, folder / "data", folder / "out" / "checkpoint.pt"


@pytest.mark.parametrize("name", COMMANDS)
def test_every_command_explains_itself(name, tmp_path):
    out = command(name, "--help", cwd=tmp_path).stdout
    assert out.startswith(f"usage: {name}") and "--threads" in out


def test_render_draws_the_cameras_a_run_drew(trained, tmp_path):
    """The held-out cameras, and the same camera in a path file, render the
    held-out image the training run wrote; an orbit video has the size and
    frames asked for."""
    folder, data, checkpoint = trained
    reference = png(folder / "out" / "held_out_0.png")[:, :24]
    proc = command("lumivox-render", checkpoint, "--cameras", "held-out", "--data", data,
                   "--output", tmp_path / "held", cwd=tmp_path)
    assert "frame" in proc.stderr  # progress
    assert sorted(p.name for p in (tmp_path / "held").iterdir()) == ["frame_0000.png", "frame_0001.png"]
    np.testing.assert_allclose(png(tmp_path / "held" / "frame_0000.png"), reference, atol=1.0)

    from lumivox_app.data import views

    test = views.load_transforms(data, "transforms_test.json")
    path = {"version": 1, "width": 24, "height": 24, "fps": 10,
            "frames": [{"c2w": test["poses"][0].tolist(), "focal": float(test["intrinsics"][0, 0])}]}
    (tmp_path / "path.json").write_text(json.dumps(path))
    command("lumivox-render", checkpoint, "--path", tmp_path / "path.json", "--output",
            tmp_path / "flight", "--quiet", cwd=tmp_path)
    np.testing.assert_allclose(png(tmp_path / "flight" / "frame_0000.png"), reference, atol=1.0)

    import imageio.v2 as imageio

    command("lumivox-render", checkpoint, "--frames", 3, "--width", 16, "--fps", 12, "--output",
            tmp_path / "orbit.gif", cwd=tmp_path)
    frames = imageio.mimread(tmp_path / "orbit.gif")
    assert len(frames) == 3 and frames[0].shape[:2] == (16, 16)
    # lumivox-train's video renders through the same code, at the size asked for.
    command("lumivox-train", "--render", checkpoint, "--video", tmp_path / "train.gif",
            "--video-frames", 2, "--video-height", 12, cwd=tmp_path)
    frames = imageio.mimread(tmp_path / "train.gif")
    assert len(frames) == 2 and frames[0].shape[:2] == (12, 12)


def test_export_writes_a_coloured_mesh_and_a_point_cloud(trained, tmp_path):
    import trimesh

    _, _, checkpoint = trained
    # 30 steps leave a faint field: its densities stay under 2.
    proc = command("lumivox-export", checkpoint, "--mesh", tmp_path / "mesh.obj", "--points",
                   tmp_path / "points.ply", "--point-count", 300, "--resolution", 24, "--level", 1,
                   "--threads", 1, cwd=tmp_path)
    assert "point" in proc.stderr  # progress
    mesh = trimesh.load(tmp_path / "mesh.obj", process=False)
    assert len(mesh.faces) > 100 and mesh.visual.kind == "vertex"
    aabb = np.array(torch.load(checkpoint, weights_only=True)["config"]["grid"]["aabb"])
    assert (mesh.vertices >= aabb[:3] - 0.2).all() and (mesh.vertices <= aabb[3:] + 0.2).all()
    cloud = trimesh.load(tmp_path / "points.ply")
    assert cloud.vertices.shape == (300, 3) and len(np.unique(cloud.colors, axis=0)) > 1


def bad_path(folder):
    (folder / "bad_path.json").write_text(json.dumps({"version": 2, "width": 8, "height": 8,
                                                      "frames": []}))
    return folder / "bad_path.json"


def not_a_checkpoint(folder):
    (folder / "notes.pt").write_text("not a checkpoint\n")
    return folder / "notes.pt"


@pytest.mark.parametrize("name, args, message", [
    ("lumivox-render", ["missing.pt"], "checkpoint missing.pt: no such file"),
    ("lumivox-export", [not_a_checkpoint], "notes.pt: not a readable checkpoint"),
    ("lumivox-view", ["missing.pt"], "checkpoint missing.pt: no such file"),
    ("lumivox-train", ["--data", "no_such_folder", "--steps", "1"], "--data no_such_folder: no such folder"),
    ("lumivox-render", ["CKPT", "--path", bad_path], "version must be 1, got 2"),
    ("lumivox-render", ["CKPT", "--output", "video.avi"], "give a folder (PNGs), a .gif or an .mp4"),
    ("lumivox-render", ["CKPT", "--width", "0"], "--width must be from 1 to 16384"),
    ("lumivox-export", ["CKPT", "--mesh", "mesh.stl"], "the file must end in .ply or .obj"),
    ("lumivox-export", ["CKPT", "--level", "100"], "never reaches --level 100"),
])
def test_bad_input_is_one_line_and_status_2(trained, tmp_path, name, args, message):
    _, _, checkpoint = trained
    args = [checkpoint if a == "CKPT" else a(tmp_path) if callable(a) else a for a in args]
    proc = command(name, *args, "--threads", "1", cwd=tmp_path, check=False)
    lines = [line for line in proc.stderr.splitlines() if line.startswith(f"{name}: error:")]
    assert proc.returncode == 2 and len(lines) == 1 and message in lines[0], proc.stderr
    assert "Traceback" not in proc.stderr
