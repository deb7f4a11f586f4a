"""The viewer in a real browser: headless Chromium (Debian's `chromium` and
`chromium-driver`, driven by selenium) opens the page served for a small
field trained here, waits for the first frame, compares the page with
train.py --render of the same pose, drags the view and checks that the
page shows a new image, then presses the panel's reference-view button."""
import os
import shutil
import socket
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
        "--threads", "1", "--time-budget", "0", "--eval-every", "1e9", "--eval-pixels", "64", "--no-progress"]
CANVAS = (1600, 600)  # the browser's viewport: width, height


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """The scene's folder and the checkpoint of a field trained on it."""
    from lumivox_app.data import scene_detail

    out = tmp_path_factory.mktemp("viewer")
    scene_detail.write(out / "scene", size=HEIGHT, train=8, test=2, supersample=1)
    threads = torch.get_num_threads()
    train.main(["--data", str(out / "scene"), *TINY, "--out-dir", str(out)])
    torch.set_num_threads(threads)
    return str(out / "scene"), out / "checkpoint.pt"


@pytest.fixture
def browser():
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


def refined(state):
    return state.sent == (state.version, "refined")


def middle_square(shot, size):
    """The canvas's middle square (the checkpoint's field of view, which spans
    the canvas's height) shrunk to size x size by averaging blocks."""
    from PIL import Image

    h, w = shot.shape[:2]
    square = shot[:, (w - h) // 2:(w - h) // 2 + h]
    img = Image.fromarray((square * 255).round().astype(np.uint8))
    return np.asarray(img.resize((size, size), Image.Resampling.BOX), dtype=np.float32) / 255


def test_page_shows_the_field_and_follows_a_drag(trained, browser, tmp_path):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By

    folder, checkpoint = trained
    renderer = view.load_renderer(str(checkpoint), data=folder)
    # The resting frame at the checkpoint's own rays: CANVAS's height maps to HEIGHT rows.
    res = HEIGHT * CANVAS[0] // CANVAS[1]
    server = viewer.Viewer(renderer, port=free_port(), moving_resolution=res // 2, resolution=res)
    server.show_cameras(False)  # frustums would draw over the compared pixels
    try:
        browser.get(f"http://127.0.0.1:{server.server.get_port()}")
        wait_for(lambda: server.clients, 30, "the page to connect")
        state = next(iter(server.clients.values()))
        wait_for(lambda: refined(state), 30, "the first refined frame")
        first = settled_page(browser)
        assert first.shape[:2] == (CANVAS[1], CANVAS[0])

        # The page from train.py --render's default pose (the viewer's start).
        args = train.parse_args(["--render", str(checkpoint), "--output", str(tmp_path / "r.png"),
                                 "--png-scale", "1"])
        expected = train.render_pose(args).numpy()
        page = middle_square(first, HEIGHT)
        error = np.abs(page - expected)
        assert error.mean() < 0.03 and np.percentile(error, 95) < 0.1, (error.mean(), error.max())
        assert expected.std() > 0.05  # the view shows the field, not a blank

        # Drag across the canvas: the camera orbits and the page shows the new view.
        version = state.version
        canvas = browser.find_element(By.TAG_NAME, "canvas")
        ActionChains(browser).move_to_element_with_offset(canvas, -200, 0).click_and_hold() \
            .move_by_offset(80, 0).move_by_offset(80, 30).release().perform()
        wait_for(lambda: state.version > version and refined(state), 30, "a refined frame after the drag")
        dragged = settled_page(browser)
        moved = np.abs(middle_square(dragged, HEIGHT) - page).mean()
        assert moved > 0.02, moved

        # The panel's button renders the first held-out view; its PSNR shows on the page.
        browser.find_element(By.XPATH, "//button[contains(., 'render the reference view')]").click()
        wait_for(lambda: "PSNR" in server.gui_reference_result.content, 30, "the reference view")
        wait_for(lambda: "PSNR" in browser.find_element(By.TAG_NAME, "body").text, 10,
                 "the PSNR on the page")
        assert server.errors == 0
    finally:
        server.stop()
