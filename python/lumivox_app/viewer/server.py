"""A live viewer for a radiance field, in the browser (viser).

The page shows the field rendered by lumivox from the browser's camera:
drag to orbit, scroll to zoom.  The training cameras are drawn as frustums
(held-out ones in orange), and a panel sets the resolution and the samples
per ray (the grid field's marching step) and renders a held-out view beside its reference with its PSNR.

Rendering is progressive: while the camera moves, frames come at the
"moving" resolution and with a quarter of the samples per ray (a marching
step four times as long for the grid field, which also skips its nearly
clear cells); once it has rested for a moment the view is rendered again at
the full resolution and samples.  Each client has one slot for the camera it
wants, not a queue: the next frame is always rendered for the newest camera.
A refined frame whose camera moves before it is done is dropped (its render
stops between chunks of rays).  A moving frame runs to its end and is shown
even if the camera moved meanwhile (it is still newer than what the page
shows; dropping it would freeze the page for as long as a drag lasts
whenever the browser sends cameras faster than frames render).

Two ways to drive it:
- `Viewer(renderer)` (lumivox-view): a background thread renders
  whenever a client wants a frame;
- `viewer.step()` between training steps (lumivox-train --viewer): the
  training thread renders the wanted frame in bands of rows, each only
  while rendering, that band included, stays within `budget` of the time
  since the viewer started, so training keeps the rest however slow a frame
  is; a frame is sent once whole.  Rendering between steps also means the
  field is never read while the optimiser writes it.

A renderer (FieldRenderer, or a stand-in in the tests) has
`render(c2w, height, width, focal, samples, should_stop, intrinsics=None,
raw=False, moving=False) -> uint8 [H, W, 3]` (None if `should_stop()` became
true; `intrinsics` overrides the centred pinhole of `focal`; `raw` gives the
float image; `moving` allows a cheaper frame), `samples_label`,
`samples_default` and `samples_range` (min, max, step) for the panel, and a
`scene` dict (scene_info): `train_poses`/`test_poses` [V, 4, 4]
camera-to-world (x right, y down, z forward, which is viser's camera frame
too), `test_images` [V, H, W, 3] float, the training `intrinsics` [3, 3],
`height`, `width`, and the scene's `up` and `centre`.
"""
import logging
import math
import threading
import time
import types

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
MOVING_SAMPLES = 0.25  # share of the samples per ray of frames while the camera moves
# Frames while the camera moves also skip the grid field's occupied cells
# whose density makes one of their marching steps less than this opaque.
MOVING_MIN_OPACITY = 0.01


def moving_samples(renderer, samples):
    return max(renderer.samples_range[0], int(samples * MOVING_SAMPLES))


def render_view(renderer, c2w, fov, aspect, resolution, samples, should_stop=lambda: False,
                moving=False):
    """A frame of the browser's camera: `fov` vertical, the canvas's aspect, the
    longer side `resolution` (`moving`: the cheaper frame of a moving camera).
    uint8 [H, W, 3], or None if stopped."""
    height, width = image_size(int(resolution), aspect)
    focal = 0.5 * height / math.tan(0.5 * fov)
    return renderer.render(c2w, height, width, focal, int(samples), should_stop=should_stop,
                           moving=moving)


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
    """The renderer's `scene` dict: a checkpoint's config, and train.py's
    training and held-out views where they are at hand."""
    none = torch.zeros(0, 4, 4, dtype=torch.float64)
    return {"train_poses": none if train is None else train["poses"],
            "test_poses": none if test is None else test["poses"],
            "test_images": torch.zeros(0, 1, 1, 3) if test is None else test["images"],
            "intrinsics": torch.as_tensor(config["intrinsics"]), "height": config["height"],
            "width": config["width"], "up": tuple(config["up"]), "centre": tuple(config["centre"]),
            "synthetic": config["synthetic"]}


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
        self.engine = config["engine"]
        grid = config["model"] == "grid"
        self.samples_label = "steps across the box" if grid else "samples per ray"
        self.samples_default = config["grid"]["steps_across"] if grid else \
            config["coarse"] + config["fine"]
        self.samples_range = (64, 2048, 64) if grid else (4, 256, 4)

    def _settings(self, samples):
        """The config entries that set the samples, as the renderer reads them."""
        if self.config["model"] == "grid":
            return self.model.config, {"steps_across": samples}
        coarse = max(2, samples // 2)
        return self.model.run_config, {"coarse": coarse, "fine": max(1, samples - coarse)}

    def render(self, c2w, height, width, focal, samples=None, should_stop=lambda: False,
               intrinsics=None, raw=False, moving=False):
        from lumivox_app.field import grid as grids
        from lumivox_app.field import model as models

        cx = cy = None
        if intrinsics is not None:
            focal, cx, cy = float(intrinsics[0][0]), float(intrinsics[0][2]), float(intrinsics[1][2])
        origins, directions = models.pixel_rays(c2w, height, width, focal, cx, cy)
        target, change = self._settings(samples or self.samples_default)
        saved = {k: target[k] for k in change}
        target.update(change)  # restored below: training reads the same config
        occupancy = self.occupancy
        if moving and occupancy is not None:
            # Cells of nearly clear density cost as many samples as any; a
            # moving frame skips those under MOVING_MIN_OPACITY per step.
            floor = -math.log(1.0 - MOVING_MIN_OPACITY) / grids.step_size(self.model.config)
            occupancy = types.SimpleNamespace(
                occupancy=occupancy.occupancy & (occupancy.density > floor))
        # A moving frame is small and runs to its end: one chunk, so each
        # step of the render runs once over all its rays.
        chunk = max(self.chunk, origins.shape[0]) if moving else self.chunk
        try:
            out = []
            for start in range(0, origins.shape[0], chunk):
                if should_stop():
                    return None
                out.append(models.render_rays(self.model, occupancy,
                                              origins[start:start + chunk],
                                              directions[start:start + chunk], self.engine))
        finally:
            target.update(saved)
        image = torch.cat(out).reshape(height, width, 3)
        return image if raw else to_uint8(image)


def training_viewer(field, occupancy, config, train, test, host="127.0.0.1", port=8080,
                    budget=TRAINING_BUDGET):
    """The viewer of a field being trained (train.py --viewer): call its
    `step(step)` between training steps."""
    renderer = FieldRenderer(field, occupancy, config, scene_info(config, train, test))
    return Viewer(renderer, host=host, port=port, budget=budget)


class ClientState:
    """What one browser wants and what it was last sent."""

    def __init__(self, client):
        self.client = client
        self.version = 0          # bumped by every camera change
        self.moved_at = 0.0
        self.camera = None        # (c2w, vertical fov, aspect) of `version`
        self.sent = (-1, None)    # (version, level) of the frame on the page
        self.sent_at = 0.0
        self.field_step = -1      # the field's step when the refined frame was made
        self.reference = None     # index of a held-out view to render next


class Viewer:
    def __init__(self, renderer, host="127.0.0.1", port=8080, moving_resolution=128,
                 resolution=256, samples=None, settle=0.2, budget=None, refresh=2.0):
        import viser

        self.renderer = renderer
        self.settle, self.budget, self.refresh = settle, budget, refresh
        self.lock = threading.Condition()
        self.clients = {}
        self.field_step = 0
        self.frames_sent = self.frames_dropped = self.errors = 0
        self.render_seconds = self.last_seconds = 0.0
        self.started = time.perf_counter()
        self.stopping = False
        self.server = viser.ViserServer(host=host, port=port, verbose=False)
        self.server.scene.set_up_direction(tuple(renderer.scene["up"]))
        self._panel(moving_resolution, resolution, samples or renderer.samples_default)
        self._frustums()
        self.server.on_client_connect(self._connect)
        self.server.on_client_disconnect(self._disconnect)
        self.thread = None
        self.pending = None  # the frame being rendered band by band between training steps
        if budget is None:
            self.thread = threading.Thread(target=self._loop, name="lumivox-viewer", daemon=True)
            self.thread.start()

    # -- page ------------------------------------------------------------
    def _panel(self, moving_resolution, resolution, samples):
        gui = self.server.gui
        self.gui_moving = gui.add_slider("moving resolution", min=32, max=512, step=16,
                                         initial_value=moving_resolution)
        self.gui_resolution = gui.add_slider("resolution", min=32, max=1024, step=16,
                                             initial_value=resolution)
        low, high, step = self.renderer.samples_range
        self.gui_samples = gui.add_slider(self.renderer.samples_label, min=low, max=high,
                                          step=step, initial_value=samples)
        count = len(self.renderer.scene["test_poses"])
        self.gui_view = gui.add_slider("held-out view", min=0, max=max(count - 1, 0), step=1,
                                       initial_value=0, disabled=count == 0)
        self.gui_reference = gui.add_button("render the reference view", disabled=count == 0)
        self.gui_reference_result = gui.add_markdown("")
        self.gui_cameras = gui.add_checkbox("show cameras", initial_value=True)
        self.gui_status = gui.add_markdown("waiting for a browser")
        self.gui_pair = None
        for handle in (self.gui_moving, self.gui_resolution, self.gui_samples):
            handle.on_update(lambda _: self._invalidate())
        self.gui_reference.on_click(self._reference_clicked)
        self.gui_cameras.on_update(lambda _: self.show_cameras(self.gui_cameras.value))

    def _frustums(self):
        sc = self.renderer.scene
        K, h, w = sc["intrinsics"], sc["height"], sc["width"]
        fov = 2 * math.atan(0.5 * h / float(K[1, 1]))
        self.frustums = []
        for name, poses, colour in (("train", sc["train_poses"], (80, 140, 230)),
                                    ("held_out", sc["test_poses"], (240, 140, 40))):
            for i, c2w in enumerate(poses):
                self.frustums.append(self.server.scene.add_camera_frustum(
                    f"/cameras/{name}/{i}", fov=fov, aspect=w / h, scale=0.12, thickness=1.5,
                    thickness_units="screen",
                    color=colour, wxyz=quaternion(c2w[:3, :3]), position=c2w[:3, 3].numpy()))

    def show_cameras(self, visible):
        for frustum in self.frustums:
            frustum.visible = visible

    def _connect(self, client):
        state = ClientState(client)
        with self.lock:
            self.clients[client.client_id] = state
        sc = self.renderer.scene
        client.camera.fov = 2 * math.atan(0.5 * sc["height"] / float(sc["intrinsics"][1, 1]))
        # train.py --render's default view: from START_CAMERA towards the
        # scene's centre, the scene's up showing up.
        client.camera.up_direction = sc["up"]
        client.camera.position = START_CAMERA
        client.camera.look_at = sc["centre"]
        client.camera.on_update(lambda camera: self._moved(state, camera))
        self._moved(state, client.camera)

    def _disconnect(self, client):
        with self.lock:
            self.clients.pop(client.client_id, None)

    def _moved(self, state, camera):
        c2w = camera_pose(camera.wxyz, camera.position)
        with self.lock:
            state.version += 1
            state.moved_at = time.perf_counter()
            state.camera = (c2w, float(camera.fov), float(camera.aspect))
            self.lock.notify_all()

    def _invalidate(self):
        with self.lock:
            for state in self.clients.values():
                state.sent = (-1, None)
            self.lock.notify_all()

    def _reference_clicked(self, event):
        state = self.clients.get(event.client.client_id)
        if state is None:
            return
        with self.lock:
            state.reference = int(self.gui_view.value)
            self.lock.notify_all()

    def status(self, text):
        self.gui_status.content = text

    # -- work --------------------------------------------------------------
    def _next_job(self, now):
        """The most pressing job: (state, kind, version) or None, and the
        time until a resting camera is due its refined frame."""
        wait = None
        for state in self.clients.values():
            if state.reference is not None:
                return (state, "reference", state.version), 0.0
            if state.camera is None:
                continue
            if state.sent[0] != state.version:
                if now - state.moved_at < self.settle or state.sent[1] is None:
                    return (state, "moving", state.version), 0.0
            if state.sent != (state.version, "refined"):
                due = state.moved_at + self.settle - now
                if due <= 0:
                    return (state, "refined", state.version), 0.0
                wait = due if wait is None else min(wait, due)
            elif (self.budget is not None and state.field_step != self.field_step
                  and now - state.sent_at >= self.refresh):
                # While training, the resting view follows the field every few seconds.
                return (state, "refined", state.version), 0.0
        return None, wait

    def _settings(self, state, kind):
        """(c2w, fov, aspect, resolution, samples) of a frame of `kind`."""
        c2w, fov, aspect = state.camera
        resolution, samples = self.gui_resolution.value, int(self.gui_samples.value)
        if kind == "moving":
            resolution, samples = self.gui_moving.value, moving_samples(self.renderer, samples)
        return c2w, fov, aspect, resolution, samples

    def _send(self, state, kind, version, image, seconds):
        state.client.scene.set_background_image(image, format="jpeg", jpeg_quality=90)
        state.sent, state.sent_at, state.field_step = (version, kind), time.perf_counter(), \
            self.field_step
        self.frames_sent += 1
        self.status(f"{kind} frame {image.shape[1]} x {image.shape[0]} in {seconds * 1000:.0f} ms")

    def _failed(self, state, version, error):
        """Shown in the panel and the log; the server keeps serving.  Not
        retried in a loop: the next camera move or field update tries again."""
        self.errors += 1
        state.sent, state.sent_at, state.field_step = (version, "refined"), time.perf_counter(), \
            self.field_step
        log.exception("render failed")
        self.status(f"**render failed:** {type(error).__name__}: {error}")

    def _run(self, job):
        state, kind, version = job
        t0 = time.perf_counter()
        try:
            if kind == "reference":
                self._render_reference(state)
                return
            c2w, fov, aspect, resolution, samples = self._settings(state, kind)
            stale = (lambda: state.version != version) if kind == "refined" else (lambda: False)
            image = render_view(self.renderer, c2w, fov, aspect, resolution, samples, stale,
                                moving=kind == "moving")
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
            band = self.renderer.render(p["c2w"], rows, width, focal, p["samples"], intrinsics=K,
                                        moving=kind == "moving")
            p["bands"].append(band)
            p["seconds"] += time.perf_counter() - t0
            if kind == "refined" and state.version != version:
                self.frames_dropped += 1  # the camera moved on: this frame is stale
                self.pending = None
            elif top + rows == height:
                self.pending = None
                self._send(state, kind, version, np.concatenate(p["bands"], 0), p["seconds"])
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
        camera = state.client.camera
        camera.fov = 2 * math.atan(0.5 * sc["height"] / float(sc["intrinsics"][1, 1]))
        camera.wxyz = quaternion(c2w[:3, :3])
        camera.position = tuple(c2w[:3, 3].tolist())
        # Orbit about the point ahead at the scene centre's distance (the
        # centre itself, for cameras that look at it).
        position, centre = c2w[:3, 3], torch.tensor(sc["centre"], dtype=torch.float64)
        camera.look_at = tuple((position + c2w[:3, 2] * (centre - position).norm()).tolist())
        image = self.renderer.render(c2w, h, w, float(sc["intrinsics"][1, 1]),
                                     int(self.gui_samples.value), intrinsics=sc["intrinsics"],
                                     raw=True)
        mse = ((image.float() - truth.float()) ** 2).mean()
        pair = np.concatenate([to_uint8(image), to_uint8(truth.float())], 1)
        zoom = max(1, 128 // h)  # big enough to see in the panel, pixels kept sharp
        pair = pair.repeat(zoom, 0).repeat(zoom, 1)
        if self.gui_pair is None:
            self.gui_pair = self.server.gui.add_image(pair, label="rendered | reference")
        else:
            self.gui_pair.image = pair
        self.gui_reference_result.content = f"held-out view {index}: **PSNR {scene_lib.psnr(mse):.2f} dB**"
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
                c2w, fov, aspect, resolution, samples = self._settings(state, kind)
                height, width = image_size(int(resolution), aspect)
                self.pending = {"job": job, "c2w": c2w, "height": height, "width": width,
                                "focal": 0.5 * height / math.tan(0.5 * fov), "samples": samples,
                                "rows": max(1, BAND_RAYS // width), "bands": [], "seconds": 0.0}
            if self.pending["job"][0].client.client_id not in self.clients:
                self.pending = None  # the page has gone
                continue
            self._band()
            if self.pending is None:
                return  # at most one frame ends per step

    def stats(self):
        return {"frames_sent": self.frames_sent, "frames_dropped": self.frames_dropped,
                "errors": self.errors, "render_seconds": self.render_seconds,
                "seconds": time.perf_counter() - self.started}

    def stop(self):
        with self.lock:
            self.stopping = True
            self.lock.notify_all()
        if self.thread is not None:
            self.thread.join()
        self.server.stop()
