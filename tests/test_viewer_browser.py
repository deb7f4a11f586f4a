"""The viewer in a real browser: headless Chromium (Debian's `chromium` and
`chromium-driver`, driven by selenium) on a small field trained here with
--viewer while port 8080 is taken: the printed address serves the training
page, which goes on serving the final field after training.  The page of
the checkpoint (no --data: the cameras it carries) opens at its first
training camera and shows the field as rendered directly; its moving frame
agrees with its settled frame; it follows a drag; the reference view scores
the trainer's PSNR; depth mode is dark near and bright far.  Two browsers
on one viewer keep their own panels, and a recorded camera path is written."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest
import torch

from conftest import ROOT

BROWSER = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
# The example programs keep their data, cameras and initial weights on the
# CPU and move what the kernels read to the device, so the device audit
# leaves these tests alone.
pytestmark = [
    pytest.mark.host_tensors,
    pytest.mark.skipif(bool(os.environ.get("LUMIVOX_SANITIZED")),
                       reason="a browser test of the example viewer; the sanitizer run checks the "
                       "kernels, and the browser would only be slower there"),
    pytest.mark.skipif(BROWSER is None or DRIVER is None,
                       reason="needs Chromium and its driver (apt-get install chromium chromium-driver)"),
]
pytest.importorskip("viser")
pytest.importorskip("selenium")
from lumivox_app.training import train  # noqa: E402
from lumivox_app.viewer import server as viewer  # noqa: E402
from lumivox_app.viewer import view  # noqa: E402

# A small grid field of a small copy of the detailed scene, trained for a few seconds
# (on one thread: two threads on a busy machine can take twenty times as long).
HEIGHT = WIDTH = 32
TINY = ["--log2-table", "12", "--finest-resolution", "48", "--occupancy-resolution", "16",
        "--steps-across", "128", "--sample-budget", "8192", "--batch", "256", "--steps", "100",
        "--threads", "1", "--time-budget", "0", "--eval-every", "1e9", "--eval-pixels", "64",
        "--no-progress"]
BUSY_PORT = 8080  # the viewer's default port, held by "another program" while the viewer starts
CANVAS = (1600, 600)  # the browser's viewport: width, height


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Training:
    """A training run with --viewer in its own process, read line by line."""

    def __init__(self, argv):
        # Ctrl-C as in a terminal: a runner that started the tests in the
        # background (a non-interactive shell's `&`) leaves SIGINT ignored,
        # and Python keeps an ignored SIGINT ignored.
        self.proc = subprocess.Popen([sys.executable, "-m", "lumivox_app.training.train", *argv],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.lines = []

    def wait_line(self, start, seconds=120):
        """The first line printed that starts with `start`."""
        end = time.monotonic() + seconds
        while True:
            for line in self.lines:
                if line.startswith(start):
                    return line
            if time.monotonic() > end or self.proc.poll() is not None:
                raise AssertionError(f"no line {start!r} from training:\n" + "".join(self.lines)
                                     + (self.proc.stdout.read() if self.proc.poll() is not None else ""))
            self.lines.append(self.proc.stdout.readline())


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """The scene's folder, the output folder of a field trained on it with
    --viewer, and the run (training or done, its viewer serving): wait for
    its line "training done" before reading the outputs."""
    from lumivox_app.data import scene_detail

    out = tmp_path_factory.mktemp("viewer")
    scene_detail.write(out / "scene", size=HEIGHT, train=8, test=2, supersample=1)
    busy = socket.socket()
    try:
        busy.bind(("127.0.0.1", BUSY_PORT))
        busy.listen()
    except OSError:
        pass  # another program has it already
    run = Training(["--data", str(out / "scene"), *TINY, "--out-dir", str(out), "--viewer"])
    try:
        run.url = run.wait_line("viewer on ").split()[2]
    finally:
        busy.close()
    yield str(out / "scene"), out, run
    if run.proc.poll() is None:
        run.proc.kill()
        run.proc.wait()


def chromium():
    from selenium import webdriver

    os.environ.setdefault("SE_OFFLINE", "true")  # selenium must not look for drivers online
    options = webdriver.ChromeOptions()
    options.binary_location = BROWSER
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--enable-unsafe-swiftshader", f"--window-size={CANVAS[0]},{CANVAS[1]}",
                "--hide-scrollbars", "--force-device-scale-factor=1"):
        options.add_argument(arg)
    driver = webdriver.Chrome(options=options, service=webdriver.ChromeService(DRIVER))
    # The page's viewport exactly CANVAS, whatever the window's frame takes.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": CANVAS[0], "height": CANVAS[1], "deviceScaleFactor": 1,
                            "mobile": False})
    return driver


@pytest.fixture
def browser():
    driver = chromium()
    yield driver
    driver.quit()


def screenshot(driver):
    from io import BytesIO

    from PIL import Image

    return np.asarray(Image.open(BytesIO(driver.get_screenshot_as_png())).convert("RGB"),
                      dtype=np.float32) / 255


def wait_for(condition, seconds, what):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def settled_page(driver):
    """A screenshot once two in a row agree (the newest frame is on the page)."""
    last = screenshot(driver)
    for _ in range(40):
        time.sleep(0.15)
        shot = screenshot(driver)
        if np.abs(shot - last).max() == 0:
            return shot
        last = shot
    return last


def settled(server, state):
    return state.sent == (state.version, server._levels(state)[-1])


def page_text(driver):
    from selenium.webdriver.common.by import By

    return driver.find_element(By.TAG_NAME, "body").text


def press(driver, label):
    from selenium.webdriver.common.by import By

    driver.find_element(By.XPATH, f"//button[contains(., '{label}')]").click()


def shrink(image, height, width):
    """An image [H, W, 3] (floats in 0..1 or uint8) averaged in blocks to height x width."""
    from PIL import Image

    if image.dtype != np.uint8:
        image = (image * 255).round().astype(np.uint8)
    img = Image.fromarray(image)
    return np.asarray(img.resize((width, height), Image.Resampling.BOX), dtype=np.float32) / 255


def middle_square(shot, size):
    """The canvas's middle square (the checkpoint's field of view, which spans
    the canvas's height) shrunk to size x size."""
    h, w = shot.shape[:2]
    return shrink(shot[:, (w - h) // 2:(w - h) // 2 + h], size, size)


def test_training_page_shows_progress_and_lives_on(trained, browser):
    """The address printed serves the page although 8080 was taken; the
    panel shows training's step and loss; after training the page goes on
    showing the final field until the process is interrupted."""
    _, out, run = trained
    assert not run.url.endswith(f":{BUSY_PORT}"), run.url
    browser.get(run.url)
    wait_for(lambda: "training: step" in page_text(browser), 60, "training's progress in the panel")
    run.wait_line("training done")
    assert (out / "checkpoint.pt").exists()
    wait_for(lambda: "training: step 100" in page_text(browser)
             and "training finished" in page_text(browser), 30, "the panel's last step")
    time.sleep(2.0)  # the final field's frames
    shot = settled_page(browser)
    assert shot.std() > 0.02  # the field, not "Connecting..." on a blank page
    assert "Connecting" not in page_text(browser)
    run.proc.send_signal(signal.SIGINT)  # Ctrl-C stops it
    try:
        code = run.proc.wait(30)
    except subprocess.TimeoutExpired:
        run.proc.kill()
        code = run.proc.wait()
    assert code == 0, "".join(run.lines) + run.proc.stdout.read()


def test_checkpoint_page_opens_at_its_own_camera(trained, browser):
    """Without --data the viewer takes the cameras the checkpoint carries: the
    page opens at the first training camera and shows the field as rendered
    from it; a moving frame agrees with the settled one; a drag moves the
    view; the reference view scores the trainer's PSNR; depth mode is dark
    near and bright far."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By

    from lumivox_app.field import model as models

    _, out, run = trained
    run.wait_line("training done")
    history = json.loads((out / "history.json").read_text())
    views = models.load_views(out / "checkpoint.pt")
    renderer = view.load_renderer(str(out / "checkpoint.pt"))
    # The resting frame at the checkpoint's own rays: CANVAS's height maps to
    # HEIGHT rows; the canvas's own size, capped, settles at twice that.
    res = HEIGHT * CANVAS[0] // CANVAS[1]
    server = viewer.Viewer(renderer, port=free_port(), moving_resolution=res // 2, resolution=res,
                           max_resolution=2 * res)
    sent = []
    send = server._send
    server._send = lambda state, kind, version, image, seconds: (
        sent.append((kind, state.camera, image)), send(state, kind, version, image, seconds))
    try:
        browser.get(f"http://127.0.0.1:{server.port}")
        wait_for(lambda: server.clients, 30, "the page to connect")
        state = next(iter(server.clients.values()))
        server.show_cameras(False, state)  # frustums would draw over the compared pixels
        wait_for(lambda: settled(server, state) and sent[-1][0] == "full", 60,
                 "the settled frame at the canvas's size")
        first = settled_page(browser)
        assert first.shape[:2] == (CANVAS[1], CANVAS[0])
        assert sent[-1][2].shape == (2 * HEIGHT, 2 * res, 3)

        c2w = views["train_poses"][0]
        assert torch.allclose(state.camera[0][:3, 3], c2w[:3, 3], atol=1e-3)
        expected = renderer.render(c2w, HEIGHT, WIDTH, float(views["intrinsics"][1, 1]),
                                   raw=True).numpy()
        page = middle_square(first, HEIGHT)
        error = np.abs(page - expected)
        assert error.mean() < 0.03 and np.percentile(error, 95) < 0.1, (error.mean(), error.max())
        assert expected.std() > 0.05  # the view shows the field, not a blank

        # The moving frame of the same pose, against the settled frame shrunk to its size.
        _, (pose, fov, aspect, _), still = sent[-1]
        moving = viewer.render_view(renderer, pose, fov, aspect, res // 2,
                                    viewer.moving_samples(renderer, renderer.samples_default),
                                    moving=True)
        difference = np.abs(moving.astype(np.float32) / 255 - shrink(still, *moving.shape[:2]))
        assert difference.mean() < 0.03, difference.mean()

        # Drag across the canvas: the camera orbits and the page shows the new view.
        version = state.version
        canvas = browser.find_element(By.TAG_NAME, "canvas")
        ActionChains(browser).move_to_element_with_offset(canvas, -200, 0).click_and_hold() \
            .move_by_offset(80, 0).move_by_offset(80, 30).release().perform()
        wait_for(lambda: state.version > version and settled(server, state), 30,
                 "a settled frame after the drag")
        moved = np.abs(middle_square(settled_page(browser), HEIGHT) - page).mean()
        assert moved > 0.02, moved

        # The panel's button renders the first held-out view: the trainer's PSNR.
        press(browser, "render the reference view")
        wait_for(lambda: "PSNR" in page_text(browser), 30, "the PSNR on the page")
        shown = float(state.gui.reference_result.content.split("PSNR ")[1].split(" dB")[0])
        assert abs(shown - history["held_out_psnr"][0]) < 0.1, (shown, history["held_out_psnr"])

        # Depth: the settled frame's colours darken towards the near pixels.
        state.gui.mode.value = "depth"
        server._invalidate(state)
        count = len(sent)
        wait_for(lambda: len(sent) > count and settled(server, state) and sent[-1][0] == "full",
                 60, "the settled depth frame")
        _, (pose, fov, aspect, _), image = sent[-1]
        h, w = image.shape[:2]
        raw = renderer.render(pose, h, w, 0.5 * h / np.tan(0.5 * fov), raw=True, mode="depth")
        depth, opacity = raw[..., 0], raw[..., 1]
        solid = (opacity > 0.5).numpy()
        distance = (depth / opacity.clamp_min(1e-6)).numpy()[solid]
        brightness = image.astype(np.float32).sum(-1)[solid]
        near, far = np.quantile(distance, [0.2, 0.8])
        assert brightness[distance <= near].mean() + 60 < brightness[distance >= far].mean()
        assert server.errors == 0
    finally:
        server.stop()


def test_two_browsers_keep_their_own_panels(trained, tmp_path):
    """A reference view and a camera path recorded in one browser show in
    its panel only; the recorded path is a file of the agreed layout."""
    _, out, run = trained
    run.wait_line("training done")
    renderer = view.load_renderer(str(out / "checkpoint.pt"))
    server = viewer.Viewer(renderer, port=free_port(), moving_resolution=32, resolution=64,
                           max_resolution=128, path_dir=tmp_path)
    first, second = chromium(), chromium()
    try:
        for driver in (first, second):
            driver.get(f"http://127.0.0.1:{server.port}")
        wait_for(lambda: len(server.clients) == 2 and all(settled(server, s) for s in
                                                          server.clients.values()),
                 60, "both pages' settled frames")
        press(first, "render the reference view")
        press(second, "record camera path")
        wait_for(lambda: "PSNR" in page_text(first), 30, "the PSNR on the first page")
        wait_for(lambda: "recording the camera path" in page_text(second), 30,
                 "the second page's status")
        assert "PSNR" not in page_text(second)
        assert "recording" not in page_text(first)
        time.sleep(0.3)
        press(second, "stop recording")
        wait_for(lambda: "wrote the camera path" in page_text(second), 30, "the path written")
        assert "wrote the camera path" not in page_text(first)
        (path,) = tmp_path.glob("camera_path_*.json")
        data = json.loads(path.read_text())
        assert data["version"] == 1 and data["fps"] == viewer.PATH_FPS and len(data["frames"]) >= 1
        assert (data["width"], data["height"]) == (128, 48)  # the canvas's shape, capped
        assert np.asarray(data["frames"][0]["c2w"]).shape == (4, 4)
    finally:
        first.quit()
        second.quit()
        server.stop()
