"""The viewer's frame scheduling, driven step by step as training drives it,
with a stand-in renderer and browser: progressive frames, stale refined
frames dropped, render errors reported while serving goes on, the time
budget, and the reference view's PSNR."""
import json
import math
import os
import socket
import sys
import time

import numpy as np
import pytest
import torch

from conftest import ROOT

# The example programs keep their data, cameras and initial weights on the
# CPU and move what the kernels read to the device, so the device audit
# leaves these tests alone.
pytestmark = [pytest.mark.skipif(bool(os.environ.get("LUMIVOX_SANITIZED")),
                                 reason="the viewer's scheduling runs no lumivox kernel; the "
                                 "sanitizer run checks the kernels"),
              pytest.mark.host_tensors]
pytest.importorskip("viser")
from lumivox_app import cli  # noqa: E402
from lumivox_app.data import scene  # noqa: E402
from lumivox_app.viewer import server as viewer  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeCamera:
    def __init__(self, aspect, side=None):
        self.wxyz, self.position, self.fov, self.aspect = (1.0, 0.0, 0.0, 0.0), (0.0, 0.0, -4.0), 0.5, aspect
        if side is not None:  # the canvas's size in pixels, as a browser reports it
            self.image_width = side
            self.image_height = round(side / aspect)
        self.callbacks = []

    def on_update(self, callback):
        self.callbacks.append(callback)


class FakeClient:
    """What the viewer uses of a viser client: its camera, its background
    image and frustums, and a panel (on the real server's GUI)."""

    def __init__(self, view, client_id=1, aspect=1.5, side=None):
        self.client_id = client_id
        self.camera = FakeCamera(aspect, side)
        self.frames = []
        self.scene = self
        self.gui = view.server.gui
        self._server = view.server

    def set_background_image(self, image, **kwargs):
        self.frames.append(image)

    def add_camera_frustum(self, name, **kwargs):
        return self._server.scene.add_camera_frustum(f"/{self.client_id}{name}", **kwargs)

    def move(self, x):
        self.camera.position = (x, 0.0, -4.0)
        for callback in self.camera.callbacks:
            callback(self.camera)


class FakeRenderer:
    """A grey image of the asked size; `during` runs inside a render (to move the camera)."""
    samples_label, samples_default, samples_range = "samples per ray", 24, (4, 64, 4)

    def __init__(self, test_image=None):
        truth = torch.full((1, 4, 6, 3), 0.5) if test_image is None else test_image[None]
        self.scene = {"train_poses": torch.eye(4, dtype=torch.float64)[None],
                      "test_poses": torch.eye(4, dtype=torch.float64)[None], "test_images": truth,
                      "intrinsics": scene.intrinsics(4, 6), "height": 4, "width": 6,
                      "up": (0.0, 0.0, 1.0), "centre": (0.0, 0.0, 0.0),
                      "start": torch.eye(4, dtype=torch.float64)}
        self.calls, self.during, self.fail = [], None, False
        self.exact = []  # per call: whether the evaluation's image was asked for

    def render(self, c2w, height, width, focal, samples, should_stop=lambda: False, intrinsics=None,
               raw=False, moving=False, mode="rgb", exact=False):
        self.calls.append((c2w[0, 3].item(), height, width, focal, samples, moving))
        self.exact.append(exact)
        if self.fail:
            self.fail = False
            raise RuntimeError("out of rays")
        if self.during is not None:
            self.during()
            self.during = None
        if should_stop():
            return None
        if raw:
            return torch.full((height, width, 3), 0.5)
        return np.full((height, width, 3), 128, np.uint8)


@pytest.fixture
def rig():
    renderer = FakeRenderer()
    view = viewer.Viewer(renderer, port=free_port(), moving_resolution=60, resolution=120,
                         samples=32, settle=0.5, budget=1.0)
    client = FakeClient(view)
    view._connect(client)
    yield view, renderer, client
    view.stop()


def test_progressive_frames_follow_the_newest_camera(rig):
    view, renderer, client = rig
    view.step()  # the first frame comes at once, at the moving resolution, canvas aspect 1.5
    assert [f.shape for f in client.frames] == [(40, 60, 3)]
    view.step()  # the camera has not rested yet: nothing to do
    assert len(client.frames) == 1
    time.sleep(0.55)
    view.step()  # at rest: the refined frame
    assert client.frames[-1].shape == (80, 120, 3)
    # Three moves before the next step: one frame, for the last camera.
    for x in (0.1, 0.2, 0.3):
        client.move(x)
    view.step()
    assert len(client.frames) == 3 and renderer.calls[-1][0] == pytest.approx(0.3)
    # The page starts with the training cameras' field of view: the focal
    # length scales with the frame's height (40 rows here, 4 in training).
    assert renderer.calls[-1][3] == pytest.approx(10 * float(renderer.scene["intrinsics"][1, 1]))
    assert renderer.calls[-1][4:] == (16, True)  # half the panel's samples while moving
    assert renderer.calls[1][4:] == (32, False)  # all of them at rest, the full frame


@pytest.mark.parametrize("change", ["camera", "mode"])
def test_refined_frame_of_old_settings_is_dropped(rig, change):
    """The camera moves, or the panel's mode changes, while the refined
    frame renders: that frame is stale and never marks the view settled."""
    view, renderer, client = rig
    view.step()
    time.sleep(0.55)
    state = view.clients[1]

    def mode_to_depth():
        state.gui.mode.value = "depth"
        view._invalidate(state)  # what the page's change of the mode calls
    renderer.during = (lambda: client.move(1.0)) if change == "camera" else mode_to_depth
    view.step()
    assert view.frames_dropped == 1 and len(client.frames) == 1
    assert state.sent[0] != state.version
    view.step()  # the new settings get a moving frame next
    assert len(client.frames) == 2
    assert renderer.calls[-1][0] == pytest.approx(1.0 if change == "camera" else 0.0)


def test_render_error_shows_and_serving_goes_on(rig, caplog):
    view, renderer, client = rig
    renderer.fail = True
    view.step()
    assert view.errors == 1 and client.frames == []
    status = view.clients[client.client_id].gui.status.content
    assert "render failed" in status and "out of rays" in status
    assert "render failed" in caplog.text
    view.step()  # the failed frame is not retried in a loop
    assert len(renderer.calls) == 1
    client.move(0.5)
    view.step()
    assert len(client.frames) == 1


def test_budget_bounds_rendering_between_steps(rig):
    view, renderer, client = rig
    view.budget = 0.1
    view.started = time.perf_counter() - 10.0
    view.render_seconds = 0.5
    view.last_seconds = 0.6  # the next frame would take the share past 10 %
    view.step()
    assert renderer.calls == []
    view.last_seconds = 0.4
    view.step()
    assert len(renderer.calls) == 1


def test_each_page_keeps_its_own_panel():
    """The reference view's PSNR and image, the status line and the cameras'
    visibility belong to the page that asked; the other page keeps its own."""
    truth = torch.full((4, 6, 3), 0.5)
    truth[0, 0] = 0.0  # one pixel off by 0.5 in its three channels
    renderer = FakeRenderer(truth)
    view = viewer.Viewer(renderer, port=free_port(), budget=1.0)
    try:
        first, second = FakeClient(view, 1), FakeClient(view, 2)
        view._connect(first)
        view._connect(second)
        one, two = view.clients[1], view.clients[2]
        view.started -= 1000.0  # budget to spare
        view._reference_clicked(one)
        view.step()
        mse = ((0.5 - truth) ** 2).mean()
        assert f"PSNR {scene.psnr(mse):.2f} dB" in one.gui.reference_result.content
        assert renderer.calls[-1][1:3] == (4, 6)  # at the reference's own size
        assert renderer.exact[-1] and not any(renderer.exact[:-1])  # scored as evaluated
        assert one.gui.pair.image.shape[0] * 3 == one.gui.pair.image.shape[1]
        assert two.gui.reference_result.content == "" and two.gui.pair is None
        view.step()
        view.step()  # each page gets its first frame; each status line names its own
        assert len(first.frames) == len(second.frames) == 1
        renderer.fail = True
        second.move(0.3)
        view.step()
        assert "render failed" in two.gui.status.content
        assert "render failed" not in one.gui.status.content
        view.show_cameras(False, one)
        assert [f.visible for f in one.frustums] == [False, False]
        assert [f.visible for f in two.frustums] == [True, True]
    finally:
        view.stop()


def test_resting_view_settles_to_the_canvas_size_capped():
    """Moving frame, then the resting resolution, then the canvas's own
    size up to the panel's cap; nothing more once there.  Driven step by
    step, as after training."""
    renderer = FakeRenderer()
    view = viewer.Viewer(renderer, port=free_port(), moving_resolution=60, resolution=120,
                         settle=0.0, budget=1.0, max_resolution=1000)
    view.training = False
    try:
        client = FakeClient(view, aspect=1.6, side=1280)
        view._connect(client)
        view.started -= 1000.0  # budget to spare
        for _ in range(4):
            view.step()
        assert [f.shape[:2] for f in client.frames] == [(38, 60), (75, 120), (625, 1000)]
        view.clients[1].gui.cap.value = 2048  # the canvas itself is the limit
        view._invalidate(view.clients[1])  # what the page's change of the slider calls
        for _ in range(4):
            view.step()
        assert client.frames[-1].shape[:2] == (800, 1280)
        view.training = True  # while training the resting view stays at the panel's resolution
        view._invalidate(view.clients[1])
        for _ in range(4):
            view.step()
        assert client.frames[-1].shape[:2] == (75, 120)
    finally:
        view.stop()


def test_depth_and_opacity_pictures():
    """Depth: dark near, bright far, white where the ray stays mostly clear;
    opacity: black clear, white opaque."""
    raw = torch.tensor([[[2.0, 1.0], [3.0, 1.0], [1.25, 0.5], [0.1, 0.2]]])  # (depth, opacity)
    depth = viewer.image_of(raw, "depth").astype(np.float32).sum(-1)
    assert depth[0, 0] < depth[0, 2] < depth[0, 1]  # distances 2, 3 and 1.25 / 0.5
    assert (viewer.image_of(raw, "depth")[0, 3] == 255).all()
    np.testing.assert_array_equal(viewer.image_of(raw, "opacity")[0, :, 0], [255, 255, 128, 51])


def test_recorded_camera_path_file(tmp_path):
    """The path file holds every 1 / fps seconds the camera of that moment
    (each held until the next), its focal length for the file's image width."""
    view = viewer.Viewer(FakeRenderer(), port=free_port(), budget=1.0)
    try:
        poses = [torch.eye(4, dtype=torch.float64) for _ in range(3)]
        for i, c2w in enumerate(poses):
            c2w[0, 3] = i
        fov = 2 * math.atan(0.5)  # focal = height
        samples = [(10.0, poses[0], fov, 1.6, 1600), (10.05, poses[1], fov, 1.6, 1600),
                   (10.2, poses[2], fov, 1.6, 1600)]
        path = view.write_path(samples, 640, fps=20, path=tmp_path / "path.json")
        data = json.loads(path.read_text())
    finally:
        view.stop()
    assert (data["version"], data["width"], data["height"], data["fps"]) == (1, 640, 400, 20)
    assert [f["c2w"][0][3] for f in data["frames"]] == [0, 1, 1, 1, 2]  # at 0, 0.05, ... 0.2 s
    assert data["frames"][0]["focal"] == pytest.approx(400)
    assert np.asarray(data["frames"][0]["c2w"]).shape == (4, 4)


def test_port_taken():
    """A busy port: served on the next free one (the address says which),
    or refused with a message naming the port when it was asked for."""
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        with pytest.raises(OSError, match=f"port {port} .*taken"):
            viewer.Viewer(FakeRenderer(), port=port, budget=1.0, exact_port=True)
        view = viewer.Viewer(FakeRenderer(), port=port, budget=1.0)
        try:
            assert view.port != port and view.url == f"http://127.0.0.1:{view.port}"
        finally:
            view.stop()


def small_grid():
    """A renderer of a small untrained grid field (about density 1
    everywhere, so that most rays turn opaque) and its occupancy grid."""
    from lumivox_app.field import grid
    from lumivox_app.field import model as models

    settings = dict(grid.default_config(finest_resolution=32), log2_table=12, occupancy_resolution=8)
    config = {"model": "grid", "engine": "lumivox", "grid": settings, "near": 0.5, "far": 6.0}
    occupancy = grid.occupancy_grid(settings)
    return viewer.FieldRenderer(models.make_field(config), occupancy, config,
                                FakeRenderer().scene), occupancy


@pytest.mark.parametrize("mode", ["rgb", "depth"])
def test_chunks_in_threads_give_the_same_frame_and_stop(mode):
    """Chunks rendered by two threads at once give the frame of one thread,
    bit for bit and in order; a frame stopped between chunks gives None."""
    from lumivox_app.field import model as models

    renderer, _ = small_grid()
    renderer.chunk = 64  # 9 chunks of the 24 x 24 frame
    view = (models.look_at((0.3, 0.2, 3.0)), 24, 24, 30.0, 192)
    with torch.no_grad():
        one = renderer.render(*view, raw=True, mode=mode)
        renderer.workers = 2
        two = renderer.render(*view, raw=True, mode=mode)
        calls = []
        stopped = renderer.render(*view, raw=True, mode=mode,
                                  should_stop=lambda: calls.append(1) or len(calls) > 3)
    assert torch.equal(one, two) and one.std() > 0
    assert stopped is None and len(calls) == 4
    assert renderer.model.config["steps_across"] == 256  # the frame's setting restored


@pytest.mark.parametrize("samples", [64, 256, 2048])
def test_moving_frames_step_over_no_occupied_cell(samples):
    """A moving frame marches every occupied cell with a step at most a cell
    long, however few steps the panel asks for; with density only in a thin
    layer of cells it shows the same surface as the resting frame."""
    from lumivox_app.field import grid
    from lumivox_app.field import model as models

    renderer, occupancy = small_grid()
    moving = viewer.moving_samples(renderer, samples)
    box = renderer.model.config["aabb"]
    assert moving <= samples
    assert math.dist(box[:3], box[3:]) / moving <= (box[3] - box[0]) / 8 + 1e-9
    with torch.no_grad():
        occupancy.occupancy.zero_()
        occupancy.occupancy.view(8, 8, 8)[:, :, 3] = True  # one layer of cells, 1/4 of the box thick
        view = (models.look_at((0.3, 0.2, 3.0)), 24, 24, 30.0, samples)
        still = renderer.render(*view, raw=True, mode="depth")
        fast = renderer.render(*view, raw=True, mode="depth", moving=True)
    hit = still[..., 1] > 0.5
    assert int(hit.sum()) > 24 * 24 // 4
    assert bool((fast[..., 1][hit] > 0.5).all())


def test_training_frames_in_bands_show_one_version_of_the_field(monkeypatch):
    """Between training steps a frame is rendered in bands of rows, all from
    the field as it was when the frame began: put together they are that
    field's frame rendered at once, whatever training changed meanwhile."""
    renderer, occupancy = small_grid()
    occupancy.density.fill_(100.0)
    monkeypatch.setattr(viewer, "BAND_RAYS", 200)  # 4 rows of 48 a band
    view = viewer.Viewer(renderer, port=free_port(), moving_resolution=48, budget=1.0)
    try:
        client = FakeClient(view, aspect=1.0)
        view._connect(client)
        client.move(0.0)  # at (0, 0, -4), looking at the box
        c2w, fov, aspect, _ = view.clients[1].camera
        samples = viewer.moving_samples(renderer, renderer.samples_default)
        with torch.no_grad():
            before = viewer.render_view(renderer, c2w, fov, aspect, 48, samples, moving=True)
            calls = 0
            while not client.frames and calls < 20:
                view.budget, view.last_seconds, view.render_seconds = 1e-9, 0.0, 0.0
                view.started = time.perf_counter() - 1.0
                view.step()  # one band at a time
                renderer.model.table.add_(0.5)  # a training step between bands
                calls += 1
        assert calls == 12 and len(client.frames) == 1
        assert before.std() > 0 and np.array_equal(client.frames[0], before)
    finally:
        view.stop()


@pytest.mark.parametrize("with_views", [True, False])
def test_checkpoint_cameras(tmp_path, caplog, with_views):
    """A checkpoint carries its data's cameras and held-out views for the
    viewer; one written without them (older lumivox-train) still loads, with
    no cameras rather than another scene's, a warning, and the page starting
    on the checkpoint's orbit."""
    from lumivox_app.field import model as models
    from lumivox_app.viewer import view

    renderer, occupancy = small_grid()
    K = scene.intrinsics(4, 6)
    config = dict(renderer.config, intrinsics=K.tolist(), height=4, width=6, up=[0.0, 0.0, 1.0],
                  centre=[0.0, 0.0, 0.0], synthetic=False, orbit_radius=3.0, orbit_height=1.0)
    train = {"poses": torch.stack([models.look_at((3.0, 0.0, 1.0)), models.look_at((0.0, 3.0, 1.0))]),
             "intrinsics": K}
    test = {"poses": models.look_at((0.0, -3.0, 1.0))[None], "images": torch.rand(1, 4, 6, 3)}
    path = tmp_path / "checkpoint.pt"
    views = models.checkpoint_views(train, test, tmp_path / "gone") if with_views else None
    models.save_checkpoint(path, renderer.model, occupancy, config, 7, views=views)
    loaded = view.load_renderer(str(path)).scene
    if with_views:
        assert torch.equal(loaded["train_poses"], train["poses"].double())
        assert torch.equal(loaded["start"], train["poses"][0].double())
        assert (loaded["test_images"] - test["images"]).abs().max() <= 0.5 / 255 + 1e-6
        assert models.load_views(path)["data"] == str(tmp_path / "gone")
    else:
        assert len(loaded["train_poses"]) == len(loaded["test_poses"]) == 0
        assert "carries no cameras" in caplog.text and "--data" in caplog.text
        assert torch.allclose(loaded["start"], models.orbit(config, 1)[0])
    with pytest.raises(cli.UsageError, match="--data .*gone.*no such folder"):
        view.load_renderer(str(path), data=str(tmp_path / "gone"))
