"""The viewer's frame scheduling, driven step by step as training drives it,
with a stand-in renderer and browser: progressive frames, stale refined
frames dropped, render errors reported while serving goes on, the time
budget, and the reference view's PSNR."""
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
from lumivox_app.data import scene  # noqa: E402
from lumivox_app.viewer import server as viewer  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeCamera:
    def __init__(self, aspect):
        self.wxyz, self.position, self.fov, self.aspect = (1.0, 0.0, 0.0, 0.0), (0.0, 0.0, -4.0), 0.5, aspect
        self.callbacks = []

    def on_update(self, callback):
        self.callbacks.append(callback)


class FakeClient:
    """What the viewer uses of a viser client: its camera and its background image."""

    def __init__(self, client_id=1, aspect=1.5):
        self.client_id = client_id
        self.camera = FakeCamera(aspect)
        self.frames = []
        self.scene = self

    def set_background_image(self, image, **kwargs):
        self.frames.append(image)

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
                      "up": (0.0, 0.0, 1.0), "centre": (0.0, 0.0, 0.0)}
        self.calls, self.during, self.fail = [], None, False

    def render(self, c2w, height, width, focal, samples, should_stop=lambda: False, intrinsics=None,
               raw=False, moving=False):
        self.calls.append((c2w[0, 3].item(), height, width, focal, samples, moving))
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
    client = FakeClient()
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
    assert renderer.calls[-1][4:] == (8, True)  # a quarter of the panel's samples while moving
    assert renderer.calls[1][4:] == (32, False)  # all of them at rest, the full frame


def test_refined_frame_of_a_moved_camera_is_dropped(rig):
    view, renderer, client = rig
    view.step()
    time.sleep(0.55)
    renderer.during = lambda: client.move(1.0)  # the camera moves while the refined frame renders
    view.step()
    assert view.frames_dropped == 1 and len(client.frames) == 1
    view.step()  # the moved camera gets a moving frame next
    assert len(client.frames) == 2 and renderer.calls[-1][0] == pytest.approx(1.0)


def test_render_error_shows_and_serving_goes_on(rig, caplog):
    view, renderer, client = rig
    renderer.fail = True
    view.step()
    assert view.errors == 1 and client.frames == []
    assert "render failed" in view.gui_status.content and "out of rays" in view.gui_status.content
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


def test_reference_view_psnr():
    truth = torch.full((4, 6, 3), 0.5)
    truth[0, 0] = 0.0  # one pixel off by 0.5 in its three channels
    renderer = FakeRenderer(truth)
    view = viewer.Viewer(renderer, port=free_port(), budget=1.0)
    try:
        client = FakeClient()
        view._connect(client)
        view._reference_clicked(type("Event", (), {"client": client})())
        view.step()
        mse = ((0.5 - truth) ** 2).mean()
        assert f"PSNR {scene.psnr(mse):.2f} dB" in view.gui_reference_result.content
        assert renderer.calls[-1][1:3] == (4, 6)  # at the reference's own size
        assert view.gui_pair.image.shape[0] * 3 == view.gui_pair.image.shape[1]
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


def test_moving_frames_skip_nearly_clear_cells():
    """A moving frame of the grid field marches only the cells whose density
    makes a marching step at least MOVING_MIN_OPACITY opaque; a resting
    frame marches every occupied cell."""
    from lumivox_app.field import model as models

    renderer, occupancy = small_grid()
    view = (models.look_at((0.3, 0.2, 3.0)), 32, 32, 40.0, 64)
    with torch.no_grad():
        occupancy.density.fill_(100.0)  # every cell dense: nothing to skip
        assert torch.equal(renderer.render(*view, raw=True, moving=True), renderer.render(*view, raw=True))
        occupancy.density[:4] = 0.01  # the half of the box at x < 0 nearly clear
        still = renderer.render(*view, raw=True)
        moving = renderer.render(*view, raw=True, moving=True)
    background = lambda image: (image == 1.0).all(-1)  # white: the ray met no sample
    assert bool((background(moving) >= background(still)).all())
    assert int(background(moving).sum()) > int(background(still).sum()) + 32 * 32 // 5


def test_training_renders_frames_in_bands_that_make_the_whole_frame(monkeypatch):
    """Between training steps a frame is rendered in bands of rows; put
    together they are the frame rendered at once."""
    renderer, occupancy = small_grid()
    occupancy.density.fill_(100.0)
    calls = []
    render = renderer.render
    monkeypatch.setattr(renderer, "render", lambda *a, **k: calls.append(a[1]) or render(*a, **k))
    monkeypatch.setattr(viewer, "BAND_RAYS", 200)  # 4 rows of 48 a band
    view = viewer.Viewer(renderer, port=free_port(), moving_resolution=48, budget=1.0)
    try:
        client = FakeClient(aspect=1.0)
        view._connect(client)
        client.move(0.0)  # at (0, 0, -4), looking at the box
        view.started -= 1000.0  # budget to spare: the whole frame in one step
        with torch.no_grad():
            view.step()
        assert calls == [4] * 12 and len(client.frames) == 1
        c2w, fov, aspect = next(iter(view.clients.values())).camera
        samples = viewer.moving_samples(renderer, renderer.samples_default)
        with torch.no_grad():
            whole = viewer.render_view(renderer, c2w, fov, aspect, 48, samples, moving=True)
        assert whole.std() > 0 and np.array_equal(client.frames[0], whole)
    finally:
        view.stop()
