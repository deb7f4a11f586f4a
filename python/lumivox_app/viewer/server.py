"""A live viewer for a radiance field, in the browser (viser).

The page shows the field rendered by lumivox from the browser's camera:
drag to orbit, scroll to zoom.  It opens at the first training camera
("reset view" goes back there).  The training cameras are drawn as frustums
(held-out ones in orange), and each browser has its own panel: the
resolutions, the samples per ray (the grid field's marching step), the
render mode (colour, depth or opacity), a held-out view rendered beside its
reference with its PSNR, and the recording of a camera path.

Rendering is progressive: while the camera moves, frames come at the
"moving" resolution and with half the samples per ray (a marching step
twice as long for the grid field, at most an occupancy cell long, through
every occupied cell, so that a moving frame is coarser but shows every
surface the resting one shows); once it has rested for a moment the view
is rendered again at the "resolution" and all samples, then (except
while training) at the canvas's own size, capped by "settled resolution
cap".  Each client has
one slot for the camera it wants, not a queue: the next frame is always
rendered for the newest camera.  A resting frame whose camera moves before
it is done is dropped (its render stops between chunks of rays).  A moving
frame runs to its end and is shown even if the camera moved meanwhile (it
is still newer than what the page shows; dropping it would freeze the page
for as long as a drag lasts whenever the browser sends cameras faster than
frames render).

Two ways to drive it:
- `Viewer(renderer)` (lumivox-view): a background thread renders
  whenever a client wants a frame;
- `viewer.step()` between training steps (lumivox-train --viewer): the
  training thread renders the wanted frame in bands of rows, each only
  while rendering, that band included, stays within `budget` of the time
  since the viewer started, so training keeps the rest however slow a frame
  is; a frame is sent once whole.  Every band of a frame is rendered from
  the copy of the field taken when the frame began (FieldRenderer.frozen),
  so a frame shows one version of the field.  `serve()` after training
  hands the page to the background thread, which goes on serving the
  final field.

A renderer (FieldRenderer, or a stand-in in the tests) has
`render(c2w, height, width, focal, samples, should_stop, intrinsics=None,
raw=False, moving=False, mode="rgb", exact=False)` -> uint8 [H, W, 3] (None if
`should_stop()` became true; `intrinsics` overrides the centred pinhole of
`focal`; `raw` gives the float image: [H, W, 3] colour for mode "rgb", [H,
W, 2] depth and opacity for "depth" and "opacity", which `image_of` turns
into the picture; `moving` allows a cheaper frame; `exact` asks for the
held-out evaluation's image, where frames only shown may drop what 8-bit
colour cannot show), `samples_label`,
`samples_default` and `samples_range` (min, max, step) for the panel, and a
`scene` dict (scene_info): `train_poses`/`test_poses` [V, 4, 4]
camera-to-world (x right, y down, z forward, which is viser's camera frame
too), `test_images` [V, H, W, 3] float, the training `intrinsics` [3, 3],
`height`, `width`, the scene's `up` and `centre`, and the `start` pose.
"""
import collections
import concurrent.futures
import contextlib
import copy
import datetime
import io
import json
import logging
import math
import os
import sys
import threading
import time
import types
from pathlib import Path

import numpy as np
import torch

from lumivox_app.data import scene as scene_lib

log = logging.getLogger("lumivox.viewer")

START_CAMERA = (2.0, 1.5, 2.7)  # train.py --render's default camera position


def image_size(resolution, aspect):
    """Height and width with the longer side `resolution` and the canvas's aspect (w / h)."""
    if aspect >= 1.0:
        return max(1, round(resolution / aspect)), resolution
    return resolution, max(1, round(resolution * aspect))


BAND_RAYS = 8192  # rays of a band of rows rendered between two training steps
# Share of the time the viewer's rendering may take from training by default.
# Training with a page loses more than that share: the page itself (a
# browser drawing on the same cores) and the steps right after a band,
# which find the caches holding the render's data, took about as much
# again on two cores, and training with a page should keep 90 % of its
# speed.
TRAINING_BUDGET = 0.03
MOVING_SAMPLES = 0.5  # share of the samples per ray of frames while the camera moves
MODES = ("rgb", "depth", "opacity")
PATH_FPS = 30  # frames per second of a recorded camera path
MAX_RESOLUTION = 1280  # default cap of the settled frame's longer side
# The depth map's colours from near to far (dark violet to yellow); pixels
# the rays cross with less than half opacity show white.
DEPTH_COLOURS = torch.tensor([[0.05, 0.03, 0.25], [0.35, 0.10, 0.55], [0.75, 0.25, 0.45],
                              [0.97, 0.55, 0.20], [0.99, 0.95, 0.45]])


def moving_samples(renderer, samples):
    """Samples per ray of a moving frame: MOVING_SAMPLES of `samples`, but at
    least the renderer's `moving_floor` (the grid field's: a step no longer
    than an occupancy cell, so that no occupied cell is stepped over)."""
    floor = max(renderer.samples_range[0], getattr(renderer, "moving_floor", 0))
    return min(int(samples), max(floor, int(samples * MOVING_SAMPLES)))


def serve_until_interrupted(view):
    """Serves `view` until Ctrl-C, then stops it and ends the process.

    Stopping waits a few seconds at most (Viewer.stop); should a thread of
    the page's server still be alive after that, the process ends anyway,
    its outputs being written already, rather than hanging at exit."""
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    view.stop()
    lingering = [t for t in threading.enumerate()
                 if t is not threading.main_thread() and t.is_alive() and not t.daemon]
    if lingering:
        log.warning("the page's server did not stop (%s); ending the process",
                    ", ".join(t.name for t in lingering))
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(0)


def render_view(renderer, c2w, fov, aspect, resolution, samples, should_stop=lambda: False,
                moving=False, mode="rgb"):
    """A frame of the browser's camera: `fov` vertical, the canvas's aspect, the
    longer side `resolution` (`moving`: the cheaper frame of a moving camera).
    uint8 [H, W, 3], or None if stopped."""
    height, width = image_size(int(resolution), aspect)
    focal = 0.5 * height / math.tan(0.5 * fov)
    return renderer.render(c2w, height, width, focal, int(samples), should_stop=should_stop,
                           moving=moving, mode=mode)


def image_of(raw, mode):
    """uint8 [H, W, 3] picture of a raw frame: the colour, the depth (the
    expected distance along the ray given that it stops, DEPTH_COLOURS from
    the frame's nearest to its farthest opaque pixel; white where the
    opacity is under one half) or the opacity (black clear, white opaque)."""
    raw = torch.as_tensor(raw).float()
    if mode == "rgb":
        return to_uint8(raw)
    depth, opacity = raw[..., 0], raw[..., 1]
    if mode == "opacity":
        return to_uint8(opacity[..., None].expand(*opacity.shape, 3))
    solid = opacity >= 0.5
    distance = depth / opacity.clamp_min(1e-6)
    image = torch.ones(*depth.shape, 3)
    if bool(solid.any()):
        near, far = float(distance[solid].min()), float(distance[solid].max())
        t = ((distance[solid] - near) / max(far - near, 1e-6)).clamp(0, 1) * (len(DEPTH_COLOURS) - 1)
        low = t.floor().long().clamp(max=len(DEPTH_COLOURS) - 2)
        w = (t - low)[:, None]
        image[solid] = DEPTH_COLOURS[low] * (1 - w) + DEPTH_COLOURS[low + 1] * w
    return to_uint8(image)


def camera_pose(wxyz, position):
    """4 x 4 camera-to-world matrix of a viser camera (same axes as lumivox's rays)."""
    w, x, y, z = (float(v) for v in wxyz)
    rotation = torch.tensor([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]], dtype=torch.float64)
    c2w = torch.eye(4, dtype=torch.float64)
    c2w[:3, :3] = rotation
    c2w[:3, 3] = torch.tensor([float(v) for v in position], dtype=torch.float64)
    return c2w


def quaternion(rotation):
    """wxyz of a 3 x 3 rotation matrix."""
    import viser.transforms as vtf

    return vtf.SO3.from_matrix(np.asarray(rotation, dtype=np.float64)).wxyz


def scene_info(config, train=None, test=None):
    """The renderer's `scene` dict: a checkpoint's config, and the training
    and held-out views where they are at hand.  The page starts at the first
    training camera, else on the orbit of the checkpoint's videos."""
    from lumivox_app.field import model as models

    none = torch.zeros(0, 4, 4, dtype=torch.float64)
    info = {"train_poses": none if train is None else train["poses"].double(),
            "test_poses": none if test is None else test["poses"].double(),
            "test_images": torch.zeros(0, 1, 1, 3) if test is None else test["images"],
            "intrinsics": torch.as_tensor(config["intrinsics"]), "height": config["height"],
            "width": config["width"], "up": tuple(config["up"]), "centre": tuple(config["centre"]),
            "synthetic": config["synthetic"]}
    if len(info["train_poses"]):
        info["start"] = info["train_poses"][0]
    elif "orbit_radius" in config:
        info["start"] = models.orbit(config, 1)[0]
    else:
        info["start"] = models.look_at(START_CAMERA, config["centre"], config["up"])
    return info


def to_uint8(image):
    return (image.clamp(0, 1) * 255 + 0.5).to(torch.uint8).cpu().numpy()


class FieldRenderer:
    """A field as lumivox_app/field/model.py loads it: the grid field, marched through
    its occupancy grid so that empty cells cost nothing, or the dense field.
    `samples` is the grid's marching steps across its box, or the dense
    field's depths per ray (half in equal bins, half drawn from their weights)."""

    def __init__(self, model, occupancy, config, scene, chunk=32768):
        self.model, self.occupancy, self.config = model, occupancy, config
        self.scene, self.chunk = scene, chunk
        self.workers = 1  # threads rendering chunks of a frame at once (see render)
        self.engine = config["engine"]
        self._copy = None
        grid = config["model"] == "grid"
        self.samples_label = "steps across the box" if grid else "samples per ray"
        self.samples_default = config["grid"]["steps_across"] if grid else \
            config["coarse"] + config["fine"]
        self.samples_range = (64, 2048, 64) if grid else (4, 256, 4)
        self.moving_floor = 0
        if grid:  # steps across the box for a step as long as an occupancy cell's shortest side
            g = config["grid"]
            lo, hi = torch.tensor(g["aabb"][:3]), torch.tensor(g["aabb"][3:])
            cell = float((hi - lo).min()) / g["occupancy_resolution"]
            self.moving_floor = math.ceil(float((hi - lo).norm()) / cell)

    def frozen(self):
        """A renderer of a copy of the field and its occupancy grid as they are
        now (the copy is kept and refreshed in place on the next call), so
        that a frame rendered over several training steps shows one field."""
        with torch.no_grad():
            if self._copy is None:
                model = copy.deepcopy(self.model)
                occupancy = None
                if self.occupancy is not None:
                    occupancy = types.SimpleNamespace(occupancy=self.occupancy.occupancy.clone(),
                                                      density=self.occupancy.density.clone())
                self._copy = FieldRenderer(model, occupancy, self.config, self.scene, self.chunk)
            else:
                for mine, theirs in zip(self._copy.model.state_dict().values(),
                                        self.model.state_dict().values()):
                    mine.copy_(theirs)
                if self.occupancy is not None:
                    self._copy.occupancy.occupancy.copy_(self.occupancy.occupancy)
                    self._copy.occupancy.density.copy_(self.occupancy.density)
        return self._copy

    def _settings(self, samples):
        """The config entries that set the samples, as the renderer reads them."""
        if self.config["model"] == "grid":
            return self.model.config, {"steps_across": samples}
        coarse = max(2, samples // 2)
        return self.model.run_config, {"coarse": coarse, "fine": max(1, samples - coarse)}

    def render(self, c2w, height, width, focal, samples=None, should_stop=lambda: False,
               intrinsics=None, raw=False, moving=False, mode="rgb", exact=False):
        """A frame [H, W, 3] (uint8, or float `raw`), or None if stopped.  Frames
        drop a grid field's samples behind a transmittance of
        grid.VIEW_TERMINATE_BELOW (under half an 8-bit step per channel);
        `exact`: behind grid.TERMINATE_BELOW, the held-out evaluation's image."""
        from lumivox_app.field import grid as grids
        from lumivox_app.field import model as models

        if mode not in MODES:
            raise ValueError(f"FieldRenderer.render: mode must be one of {MODES}, got {mode!r}")
        extras = mode != "rgb"
        if extras and self.config["model"] != "grid":
            raise ValueError(f"FieldRenderer.render: the {mode} mode needs the grid field "
                             f"(this checkpoint holds the {self.config['model']} field)")
        cx = cy = None
        if intrinsics is not None:
            focal, cx, cy = float(intrinsics[0][0]), float(intrinsics[0][2]), float(intrinsics[1][2])
        origins, directions = models.pixel_rays(c2w, height, width, focal, cx, cy)
        target, change = self._settings(samples or self.samples_default)
        saved = {k: target[k] for k in change}
        target.update(change)  # restored below: training reads the same config
        # A moving frame is small and runs to its end: one chunk, so each
        # step of the render runs once over all its rays.
        chunk = max(self.chunk, origins.shape[0]) if moving else self.chunk
        threshold = grids.TERMINATE_BELOW if exact else grids.VIEW_TERMINATE_BELOW
        grad = torch.is_grad_enabled()  # per thread: the workers take the caller's

        def part(start):
            o, d = origins[start:start + chunk], directions[start:start + chunk]
            with torch.set_grad_enabled(grad):
                if extras:
                    near, far = self.model.run_config["near"], self.model.run_config["far"]
                    return grids.render(self.model, grids.make_ops(self.engine), self.occupancy,
                                        o, d, near, far, chunk=chunk, extras=True,
                                        threshold=threshold)[:, 3:]
                return models.render_rays(self.model, self.occupancy, o, d, self.engine,
                                          threshold)

        starts = range(0, origins.shape[0], chunk)
        workers = min(self.workers, len(starts))
        try:
            out = []
            if workers <= 1:
                for start in starts:
                    if should_stop():
                        return None
                    out.append(part(start))
            else:
                # Chunks in `workers` threads at once, in order: the operators
                # release the GIL, so one chunk's Python work overlaps
                # another's arithmetic.  Each chunk's image is the same.
                with concurrent.futures.ThreadPoolExecutor(workers) as pool:
                    pending = collections.deque()
                    for start in starts:
                        if should_stop():
                            for future in pending:
                                future.cancel()
                            return None
                        pending.append(pool.submit(part, start))
                        if len(pending) >= workers:
                            out.append(pending.popleft().result())
                    out.extend(future.result() for future in pending)
        finally:
            target.update(saved)
        image = torch.cat(out).reshape(height, width, -1)
        return image if raw else image_of(image, mode)


def training_viewer(field, occupancy, config, train, test, host="127.0.0.1", port=None,
                    budget=TRAINING_BUDGET):
    """The viewer of a field being trained (train.py --viewer): call its
    `step(step)` between training steps, `progress(...)` to show how
    training goes, and `serve()` once training ends.  `port` None: 8080 or
    the next free one; a port named is refused (OSError) when taken."""
    renderer = FieldRenderer(field, occupancy, config, scene_info(config, train, test))
    return Viewer(renderer, host=host, port=port or 8080, budget=budget,
                  exact_port=port is not None)


class ClientState:
    """What one browser wants, what it was last sent, and its own panel."""

    def __init__(self, client):
        self.client = client
        self.version = 0          # bumped by every camera or panel change
        self.moved_at = 0.0
        self.camera = None        # (c2w, vertical fov, aspect, canvas's longer side) of `version`
        self.sent = (-1, None)    # (version, level) of the frame on the page
        self.sent_at = 0.0
        self.field_step = -1      # the field's step when the resting frame was made
        self.reference = None     # index of a held-out view to render next
        self.recording = None     # [(seconds, c2w, fov, aspect, canvas side)] of a camera path
        self.gui = types.SimpleNamespace(pair=None)
        self.frustums = []


class Viewer:
    def __init__(self, renderer, host="127.0.0.1", port=8080, moving_resolution=128,
                 resolution=256, samples=None, settle=0.2, budget=None, refresh=2.0,
                 max_resolution=MAX_RESOLUTION, exact_port=False, path_dir="."):
        """`exact_port`: refuse (OSError) when `port` is taken instead of
        serving on the next free one; `url` is the address served either
        way.  Recorded camera paths are written into `path_dir`."""
        import viser

        self.renderer = renderer
        self.settle, self.budget, self.refresh = settle, budget, refresh
        self.training = budget is not None  # until serve()
        self.path_dir = Path(path_dir)
        self.defaults = {"moving": moving_resolution, "resolution": resolution,
                         "samples": samples or renderer.samples_default, "cap": max_resolution}
        self.lock = threading.Condition()
        self.clients = {}
        self.field_step = 0
        self.frames_sent = self.frames_dropped = self.errors = 0
        self.render_seconds = self.last_seconds = 0.0
        self.started = time.perf_counter()
        self.stopping = False
        # viser prints a banner of its own whatever `verbose` says; the
        # callers print the address served (`url`) on one line instead.
        with contextlib.redirect_stdout(io.StringIO()):
            self.server = viser.ViserServer(host=host, port=port, verbose=False)
        self.port = self.server.get_port()
        if exact_port and self.port != port:
            self.server.stop()
            raise OSError(f"lumivox viewer: port {port} on {host} is taken by another program; "
                          f"give another --port, or leave --port out to serve on the next free one")
        self.url = f"http://{'localhost' if host in ('0.0.0.0', '::') else host}:{self.port}"
        self.server.scene.set_up_direction(tuple(renderer.scene["up"]))
        self.gui_training = self.server.gui.add_markdown("") if budget is not None else None
        self.progress_at, self.last_progress = 0.0, None
        self.server.on_client_connect(self._connect)
        self.server.on_client_disconnect(self._disconnect)
        self.thread = None
        self.pending = None  # the frame being rendered band by band between training steps
        if budget is None:
            self._start_thread()

    def _start_thread(self):
        self.thread = threading.Thread(target=self._loop, name="lumivox-viewer", daemon=True)
        self.thread.start()

    # -- page ------------------------------------------------------------
    def _panel(self, state):
        """The client's own panel: its settings, status and results."""
        gui, g, d = state.client.gui, state.gui, self.defaults
        g.mode = gui.add_dropdown("render mode", MODES, initial_value="rgb")
        g.moving = gui.add_slider("moving resolution", min=32, max=512, step=16,
                                  initial_value=d["moving"])
        g.resolution = gui.add_slider("resolution", min=32, max=1024, step=16,
                                      initial_value=d["resolution"])
        g.cap = gui.add_slider("settled resolution cap", min=32, max=4096, step=16,
                               initial_value=d["cap"])
        low, high, step = self.renderer.samples_range
        g.samples = gui.add_slider(self.renderer.samples_label, min=low, max=high, step=step,
                                   initial_value=d["samples"])
        g.reset = gui.add_button("reset view")
        count = len(self.renderer.scene["test_poses"])
        g.view = gui.add_slider("held-out view", min=0, max=max(count - 1, 0), step=1,
                                initial_value=0, disabled=count == 0)
        g.reference = gui.add_button("render the reference view", disabled=count == 0)
        g.reference_result = gui.add_markdown("" if count else
                                              "no held-out views known for this checkpoint")
        g.cameras = gui.add_checkbox("show cameras", initial_value=True)
        g.record = gui.add_button("record camera path")
        g.status = gui.add_markdown("waiting for the first frame")
        for handle in (g.mode, g.moving, g.resolution, g.cap, g.samples):
            handle.on_update(lambda _: self._invalidate(state))
        g.reset.on_click(lambda _: self._place(state.client, self.renderer.scene["start"]))
        g.reference.on_click(lambda _: self._reference_clicked(state))
        g.cameras.on_update(lambda _: self.show_cameras(g.cameras.value, state))
        g.record.on_click(lambda _: self._record_clicked(state))

    def _frustums(self, state):
        sc = self.renderer.scene
        K, h, w = sc["intrinsics"], sc["height"], sc["width"]
        fov = 2 * math.atan(0.5 * h / float(K[1, 1]))
        for name, poses, colour in (("train", sc["train_poses"], (80, 140, 230)),
                                    ("held_out", sc["test_poses"], (240, 140, 40))):
            for i, c2w in enumerate(poses):
                state.frustums.append(state.client.scene.add_camera_frustum(
                    f"/cameras/{name}/{i}", fov=fov, aspect=w / h, scale=0.12, thickness=1.5,
                    thickness_units="screen",
                    color=colour, wxyz=quaternion(c2w[:3, :3]), position=c2w[:3, 3].numpy()))

    def show_cameras(self, visible, state=None):
        """Show or hide the camera frustums of one client's page (all pages by default)."""
        for s in ([state] if state is not None else list(self.clients.values())):
            for frustum in s.frustums:
                frustum.visible = visible

    def _place(self, client, c2w):
        """Put a page's camera at `c2w`, orbiting about the point ahead at the
        scene centre's distance (the centre itself, for cameras that look at it)."""
        sc = self.renderer.scene
        camera = client.camera
        camera.fov = 2 * math.atan(0.5 * sc["height"] / float(sc["intrinsics"][1, 1]))
        camera.up_direction = sc["up"]
        camera.wxyz = quaternion(c2w[:3, :3])
        camera.position = tuple(c2w[:3, 3].tolist())
        position, centre = c2w[:3, 3], torch.tensor(sc["centre"], dtype=torch.float64)
        camera.look_at = tuple((position + c2w[:3, 2] * (centre - position).norm()).tolist())

    def _connect(self, client):
        state = ClientState(client)
        self._panel(state)
        self._frustums(state)
        self._place(client, self.renderer.scene["start"])
        client.camera.on_update(lambda camera: self._moved(state, camera))
        self._moved(state, client.camera)
        with self.lock:  # served once its camera is known
            self.clients[client.client_id] = state

    def _disconnect(self, client):
        with self.lock:
            self.clients.pop(client.client_id, None)

    def _moved(self, state, camera):
        c2w = camera_pose(camera.wxyz, camera.position)
        try:
            side = max(int(camera.image_width), int(camera.image_height))
        except (AttributeError, AssertionError, TypeError):
            side = 0  # the canvas's size not known yet
        with self.lock:
            state.version += 1
            state.moved_at = time.perf_counter()
            state.camera = (c2w, float(camera.fov), float(camera.aspect), side)
            if state.recording is not None:
                state.recording.append((state.moved_at,) + state.camera)
            self.lock.notify_all()

    def _invalidate(self, state):
        """A panel setting changed (mode, resolutions, samples): a new
        version, so that a frame still rendering with the old settings is
        dropped as stale instead of being taken for the settled frame."""
        with self.lock:
            state.version += 1
            state.sent = (-1, None)
            self.lock.notify_all()

    def _reference_clicked(self, state):
        with self.lock:
            state.reference = int(state.gui.view.value)
            self.lock.notify_all()

    def _record_clicked(self, state):
        """Start recording the page's camera, or stop and write the path."""
        if state.recording is None:
            with self.lock:
                state.recording = [(time.perf_counter(),) + state.camera]
            state.gui.record.label = "stop recording and save the path"
            self.status(state, "recording the camera path: move the view, then press the button again")
            return
        with self.lock:
            samples, state.recording = state.recording, None
        state.gui.record.label = "record camera path"
        try:
            path = self.write_path(samples, int(state.gui.cap.value))
        except OSError as error:
            self.status(state, f"**could not write the camera path:** {error}")
            return
        self.status(state, f"wrote the camera path `{path}`; render it with "
                    f"`lumivox-render --path {path}`")

    def write_path(self, samples, resolution, fps=PATH_FPS, path=None):
        """Write a camera path file: the cameras of `samples` ((seconds, c2w,
        fov, aspect, canvas side), in time order) as they were every 1 / `fps`
        seconds from the first to the last, each held until the next; the
        image of the first camera's aspect with the longer side
        min(canvas, `resolution`).  Returns the file's path."""
        t0, _, fov, aspect, side = samples[0]
        height, width = image_size(min(side, resolution) if side else resolution, aspect)
        count = max(1, round((samples[-1][0] - t0) * fps) + 1)
        frames, i = [], 0
        for k in range(count):
            while i + 1 < len(samples) and samples[i + 1][0] <= t0 + k / fps:
                i += 1
            c2w, fov = samples[i][1], samples[i][2]
            frames.append({"c2w": c2w.tolist(), "focal": 0.5 * height / math.tan(0.5 * fov)})
        if path is None:
            self.path_dir.mkdir(parents=True, exist_ok=True)
            stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
            path = self.path_dir / f"camera_path_{stamp}.json"
        Path(path).write_text(json.dumps({"version": 1, "width": width, "height": height,
                                          "fps": fps, "frames": frames}))
        return path

    def status(self, state, text):
        state.gui.status.content = text

    def progress(self, step, loss, psnr=None):
        """Training's progress in every page's panel (training viewer only)."""
        self.last_progress = (step, loss, psnr)
        if self.gui_training is None or time.perf_counter() - self.progress_at < 0.5:
            return  # the panel's line at most twice a second
        self.progress_at = time.perf_counter()
        self.gui_training.content = self._progress_text()

    def _progress_text(self):
        step, loss, psnr = self.last_progress
        text = f"training: step {step}, loss {loss:.3e} ({scene_lib.psnr(loss):.1f} dB)"
        if psnr is not None:
            text += f", held-out PSNR {psnr:.2f} dB"
        return text

    # -- work --------------------------------------------------------------
    def _levels(self, state):
        """The frames a resting camera gets, in order: the resting frame,
        then the canvas's size (capped) if larger.  Not while training: a
        frame of the canvas's size would take minutes within the budget,
        and the resting view would stop following the field meanwhile."""
        if self.training:
            return ("refined",)
        side = min(state.camera[3], int(state.gui.cap.value))
        return ("refined", "full") if side > int(state.gui.resolution.value) else ("refined",)

    def _next_job(self, now):
        """The most pressing job: (state, kind, version) or None, and the
        time until a resting camera is due its next frame."""
        wait = None
        for state in self.clients.values():
            if state.reference is not None:
                return (state, "reference", state.version), 0.0
            if state.camera is None:
                continue
            if state.sent[0] != state.version:
                if now - state.moved_at < self.settle or state.sent[1] is None:
                    return (state, "moving", state.version), 0.0
            levels = self._levels(state)
            if state.sent != (state.version, levels[-1]):
                due = state.moved_at + self.settle - now
                if due <= 0:
                    kind = "full" if state.sent == (state.version, "refined") else "refined"
                    return (state, kind, state.version), 0.0
                wait = due if wait is None else min(wait, due)
            elif (self.budget is not None and state.field_step != self.field_step
                  and now - state.sent_at >= self.refresh):
                # While training, the resting view follows the field every few seconds.
                return (state, "refined", state.version), 0.0
        return None, wait

    def _settings(self, state, kind):
        """(c2w, fov, aspect, resolution, samples, mode) of a frame of `kind`."""
        c2w, fov, aspect, side = state.camera
        g = state.gui
        resolution, samples = int(g.resolution.value), int(g.samples.value)
        if kind == "moving":
            resolution, samples = int(g.moving.value), moving_samples(self.renderer, samples)
        elif kind == "full":
            resolution = min(side, int(g.cap.value))
        return c2w, fov, aspect, resolution, samples, g.mode.value

    def _send(self, state, kind, version, image, seconds):
        state.client.scene.set_background_image(image, format="jpeg", jpeg_quality=90)
        state.sent, state.sent_at, state.field_step = (version, kind), time.perf_counter(), \
            self.field_step
        self.frames_sent += 1
        self.status(state, f"{kind} frame {image.shape[1]} x {image.shape[0]} in "
                    f"{seconds * 1000:.0f} ms")

    def _failed(self, state, version, error):
        """Shown in the panel and the log; the server keeps serving.  Not
        retried in a loop: the next camera move or field update tries again."""
        self.errors += 1
        state.sent, state.sent_at, state.field_step = (version, self._levels(state)[-1]), \
            time.perf_counter(), self.field_step
        log.exception("render failed")
        self.status(state, f"**render failed:** {type(error).__name__}: {error}")

    def _run(self, job):
        state, kind, version = job
        t0 = time.perf_counter()
        try:
            if kind == "reference":
                self._render_reference(state)
                return
            c2w, fov, aspect, resolution, samples, mode = self._settings(state, kind)
            stale = (lambda: state.version != version or self.stopping) if kind != "moving" \
                else (lambda: False)
            image = render_view(self.renderer, c2w, fov, aspect, resolution, samples, stale,
                                moving=kind == "moving", mode=mode)
            if image is None or stale():
                self.frames_dropped += 1  # the camera moved on: this frame is stale
                return
            self._send(state, kind, version, image, time.perf_counter() - t0)
        except Exception as error:
            self._failed(state, version, error)
        finally:
            self.last_seconds = time.perf_counter() - t0
            self.render_seconds += self.last_seconds

    def _band(self):
        """Between training steps: render the next band of rows of the frame
        in progress (`self.pending`), and send the frame once it is whole."""
        p = self.pending
        state, kind, version = p["job"]
        t0 = time.perf_counter()
        try:
            height, width, focal = p["height"], p["width"], p["focal"]
            top = sum(band.shape[0] for band in p["bands"])
            rows = min(p["rows"], height - top)
            # The rows top ... top + rows - 1 of the frame: its camera with the
            # principal point moved up by `top` rows.
            K = [[focal, 0.0, (width - 1) / 2], [0.0, focal, (height - 1) / 2 - top],
                 [0.0, 0.0, 1.0]]
            band = p["renderer"].render(p["c2w"], rows, width, focal, p["samples"], intrinsics=K,
                                        moving=kind == "moving", raw=True, mode=p["mode"])
            p["bands"].append(band)
            p["seconds"] += time.perf_counter() - t0
            if kind != "moving" and state.version != version:
                self.frames_dropped += 1  # the camera moved on: this frame is stale
                self.pending = None
            elif top + rows == height:
                self.pending = None
                self._send(state, kind, version, image_of(torch.cat(p["bands"], 0), p["mode"]),
                           p["seconds"])
        except Exception as error:
            self.pending = None
            self._failed(state, version, error)
        finally:
            self.last_seconds = time.perf_counter() - t0
            self.render_seconds += self.last_seconds

    def _render_reference(self, state):
        sc = self.renderer.scene
        index = state.reference
        state.reference = None
        c2w = sc["test_poses"][index]
        truth = sc["test_images"][index]
        h, w = truth.shape[:2]
        # Show the page from the held-out camera, then render it at the reference's size.
        self._place(state.client, c2w)
        image = self.renderer.render(c2w, h, w, float(sc["intrinsics"][1, 1]),
                                     int(state.gui.samples.value), intrinsics=sc["intrinsics"],
                                     raw=True, exact=True)
        mse = ((image.float() - truth.float()) ** 2).mean()
        pair = np.concatenate([to_uint8(image), to_uint8(truth.float())], 1)
        zoom = max(1, 128 // h)  # big enough to see in the panel, pixels kept sharp
        pair = pair.repeat(zoom, 0).repeat(zoom, 1)
        if state.gui.pair is None:
            state.gui.pair = state.client.gui.add_image(pair, label="rendered | reference")
        else:
            state.gui.pair.image = pair
        state.gui.reference_result.content = \
            f"held-out view {index}: **PSNR {scene_lib.psnr(mse):.2f} dB**"
        log.info("held-out view %d: PSNR %.2f dB", index, scene_lib.psnr(mse))

    def _loop(self):
        while True:
            with self.lock:
                while True:
                    if self.stopping:
                        return
                    job, wait = self._next_job(time.perf_counter())
                    if job is not None:
                        break
                    self.lock.wait(wait)
            self._run(job)

    def step(self, field_step=None):
        """Between training steps: render bands of rows of the wanted frame
        (about `BAND_RAYS` rays each) while rendering, the next band included
        (guessed to take as long as the last), stays within `budget` of the
        time so far; a frame is sent once its last band is done, and at most
        one frame ends (sent, dropped or failed) per call."""
        if field_step is not None:
            self.field_step = field_step
        while self.render_seconds + self.last_seconds <= \
                self.budget * (time.perf_counter() - self.started):
            if self.pending is None:
                with self.lock:
                    job, _ = self._next_job(time.perf_counter())
                if job is None:
                    return
                state, kind, _ = job
                if kind == "reference":  # a small frame the user asked for: at once
                    self._run(job)
                    return
                c2w, fov, aspect, resolution, samples, mode = self._settings(state, kind)
                height, width = image_size(int(resolution), aspect)
                t0 = time.perf_counter()
                frozen = getattr(self.renderer, "frozen", None)
                renderer = frozen() if frozen is not None else self.renderer
                self.render_seconds += time.perf_counter() - t0  # the copy counts as rendering
                self.pending = {"job": job, "c2w": c2w, "height": height, "width": width,
                                "focal": 0.5 * height / math.tan(0.5 * fov), "samples": samples,
                                "mode": mode, "rows": max(1, BAND_RAYS // width), "bands": [],
                                "seconds": 0.0, "renderer": renderer}
            if self.pending["job"][0].client.client_id not in self.clients:
                self.pending = None  # the page has gone
                continue
            self._band()
            if self.pending is None:
                return  # at most one frame ends per step

    def serve(self):
        """After training: the background thread serves the pages from now on
        (the final field), as lumivox-view does.  It renders a copy of the
        field, so that the trainer may go on using its own (rendering sets
        the samples in the field's config for the time of a frame)."""
        self.pending = None
        frozen = getattr(self.renderer, "frozen", None)
        if frozen is not None:
            self.renderer = frozen()
        self.budget = None
        self.training = False
        if self.gui_training is not None and self.last_progress is not None:
            self.gui_training.content = self._progress_text() + " (training finished)"
        with self.lock:
            for state in self.clients.values():
                state.sent = (-1, None)  # the final field's frame, at once
        if self.thread is None:
            self._start_thread()

    def stats(self):
        return {"frames_sent": self.frames_sent, "frames_dropped": self.frames_dropped,
                "errors": self.errors, "render_seconds": self.render_seconds,
                "seconds": time.perf_counter() - self.started}

    def stop(self, timeout=5.0):
        """Stops rendering and serving.  A frame in progress stops at its next
        chunk of rays; one that does not (a slow chunk on a busy machine, a
        moving frame) is left to its daemon thread, and the server's own stop
        gets as long, so that Ctrl-C ends the process promptly."""
        with self.lock:
            self.stopping = True
            self.lock.notify_all()
        if self.thread is not None:
            self.thread.join(timeout)
        stopper = threading.Thread(target=self.server.stop, name="lumivox-viewer-stop",
                                   daemon=True)
        stopper.start()
        stopper.join(timeout)
