"""The viewer's frame times and what it costs training.

1. An orbit of camera poses, as a drag around the scene produces them (a
   circle about the scene's up axis at the training cameras' distance and
   height, lumivox_app/field/model.py's orbit), rendered through the viewer's own
   frame function (viewer.render_view) as the viewer renders while the
   camera moves: 128 x 128 (a square canvas, the training cameras' field
   of view), half the samples per ray (a step at most an occupancy cell
   long) through every occupied cell: frames per second.
2. The refined frame, 256 x 256 with all the samples, of resting cameras:
   seconds per frame; the settled frame of a 1280 x 800 canvas; and the PSNR of moving frames against resting frames
   of the same poses at 128 x 128 (what the cheaper frames give up).
3. Training with `--viewer` and a page connected in headless Chromium that
   keeps dragging the view (`--page watch`: that only shows the frames of
   the field being trained; Chromium is started, and left to settle, before
   training starts, as a user's browser is already running, and opens the
   page once the viewer serves it), against the same training without a
   viewer,
   run one after the other by this process (A B A B ... B A, `--pairs`
   runs with the viewer): steps per second of each, and the median over
   the runs with the viewer of their ratio to the mean of the two runs
   without it either side, over the whole runs and over their second
   halves (once the page has loaded).

    python benchmarks/bench_viewer.py train_out/checkpoint.pt [--train-seconds 40]

`--baseline OLD_GRID.py` also renders the settled 1280 x 800 frame (of a grid
field without pixel footprints, which render through footprint.py) with the
rendering functions of another version of lumivox_app/field/grid.py (say
`git show main:python/lumivox_app/field/grid.py > /tmp/grid_main.py`),
this tree's and that one's alternating in this process (`--baseline-pairs`
each), and prints the seconds of both, their ratio per pair, and whether
the two frames have the same bits: on a machine that others load, a ratio
in one process is the figure that means something.

`--thresholds 1e-4,0.001953125` renders the settled frame dropping the
samples behind each transmittance in turn (the viewer's
grid.VIEW_TERMINATE_BELOW set to it), alternating, `--threshold-pairs`
times each: seconds, the samples evaluated by the density rounds and by the
colour network, and the largest 8-bit difference from the first one's
frame.  `--workers 1,2` renders it with that many threads rendering its
chunks at once (FieldRenderer.workers), alternating, `--workers-pairs`
times each: seconds, CPU-seconds and whether the images are the same.

The last lines printed sum up the figures against their aims: the settled
frame's seconds, and training's speed with a watching page as a share of
its speed without (the median over whole runs and over second halves).

`--screenshot FILE.png` instead writes a screenshot of the page (headless
Chromium, 1280 x 720) with the first held-out view rendered by the panel.
"""
import argparse
import importlib.util
import inspect
import json
import math
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import torch

ROOT = Path(__file__).resolve().parents[1]
from lumivox_app.field import model as models  # noqa: E402
from lumivox_app.viewer import server as viewer  # noqa: E402
from lumivox_app.viewer import view  # noqa: E402


def frame_times(renderer, poses, resolution, samples, fov, moving):
    times = []
    for c2w in poses:
        t0 = time.perf_counter()
        image = viewer.render_view(renderer, c2w, fov, 1.0, resolution, samples, moving=moving)
        times.append(time.perf_counter() - t0)
        assert image.shape == (resolution, resolution, 3)
    return times


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def chromium(width=800, height=600, nice=0, cores=None):
    """Headless Chromium (Debian's chromium and chromium-driver) with a viewport of width x height,
    its processes at niceness `nice` and, given `cores` ("2,3"), on those cores only (those it
    starts later inherit both)."""
    from selenium import webdriver

    os.environ.setdefault("SE_OFFLINE", "true")
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--enable-unsafe-swiftshader", f"--window-size={width},{height}"):
        options.add_argument(arg)
    driver = webdriver.Chrome(options=options,
                              service=webdriver.ChromeService(shutil.which("chromedriver")))
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    pids = subprocess.run(["pgrep", "-f", "chrom"], capture_output=True, text=True).stdout.split()
    if nice:
        subprocess.run(["renice", "-n", str(nice), "-p", *pids], capture_output=True)
    for pid in pids if cores else ():
        subprocess.run(["taskset", "-a", "-p", "-c", cores, pid], capture_output=True)
    return driver


def browser_cpu_seconds():
    """CPU seconds (user and system) of the running Chromium processes."""
    tick, total = os.sysconf("SC_CLK_TCK"), 0
    pids = subprocess.run(["pgrep", "-f", "chromium"], capture_output=True, text=True).stdout.split()
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        total += int(fields[11]) + int(fields[12])
    return total / tick


def settle(limit=15.0):
    """Wait until the browser just started is idle (under 0.02 CPU-seconds in
    a second), as a user's browser that has been running for a while is:
    Chromium keeps both cores busy for a second or two after its start."""
    t0, before = time.perf_counter(), browser_cpu_seconds()
    while time.perf_counter() - t0 < limit:
        time.sleep(1.0)
        now = browser_cpu_seconds()
        if now - before < 0.02:
            return
        before = now


def screenshot(renderer, path, reference=True):
    """The page on `renderer`'s field after its refined frame (and with the
    first held-out view rendered by the panel's button), as a PNG."""
    from selenium.webdriver.common.by import By

    server = viewer.Viewer(renderer, port=free_port())
    driver = chromium(1280, 720)
    try:
        driver.get(f"http://127.0.0.1:{server.server.get_port()}")
        while not server.clients:
            time.sleep(0.1)
        state = next(iter(server.clients.values()))
        if reference:
            driver.find_element(By.XPATH, "//button[contains(., 'render the reference view')]").click()
            while "PSNR" not in state.gui.reference_result.content:
                time.sleep(0.1)
            time.sleep(1.0)  # the page's camera arrives back from the browser
        while state.sent != (state.version, server._levels(state)[-1]):
            time.sleep(0.1)
        time.sleep(1.0)
        for close in driver.find_elements(By.CSS_SELECTOR, ".mantine-Notification-closeButton"):
            close.click()  # the notice that WebGL runs in software
        time.sleep(0.5)
        driver.save_screenshot(str(path))
        print(f"wrote {path}: {state.gui.status.content}; {state.gui.reference_result.content}")
    finally:
        driver.quit()
        server.stop()


def page_dragging(driver, port, stop, drag=True):
    """Headless Chromium (`driver`, started beforehand) opening the viewer's
    page, dragging the view until `stop` (or, with `drag` False, only
    showing the frames the viewer sends); it quits Chromium at the end."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By

    try:
        while not stop.is_set():
            try:
                driver.get(f"http://127.0.0.1:{port}")
                canvas = driver.find_element(By.TAG_NAME, "canvas")
                break
            except Exception:
                time.sleep(0.5)
        drags = 0
        while drag and not stop.is_set():
            dx = 60 if drags % 2 == 0 else -60
            ActionChains(driver).move_to_element(canvas).click_and_hold() \
                .move_by_offset(dx // 2, 5).move_by_offset(dx // 2, 5).release().perform()
            drags += 1
            stop.wait(0.5)  # a drag, then a rest long enough for a refined frame
        stop.wait()
        return drags
    finally:
        driver.quit()


def train_run(argv, seconds, viewer_port=None, browser_nice=0, drag=True, browser_cores=None):
    """steps per second of one training run (train.py's own clock of training time)."""
    with tempfile.TemporaryDirectory() as out:
        cmd = [sys.executable, "-m", "lumivox_app.training.train", *argv, "--time-budget",
               str(seconds), "--eval-every", "1e9", "--no-progress", "--out-dir", out]
        stop, result = threading.Event(), {}
        page = None
        if viewer_port is not None:
            cmd += ["--viewer", "--viewer-port", str(viewer_port), "--viewer-exit"]
            # The browser is running before training starts, as a user's is;
            # opening the page (its scripts, WebGL, the scene) counts.
            driver = chromium(nice=browser_nice, cores=browser_cores)
            settle()
            page = threading.Thread(target=lambda: result.update(drags=page_dragging(driver, viewer_port, stop, drag)))
            page.start()
        load_before, browser_before = os.getloadavg(), browser_cpu_seconds()
        try:
            proc = subprocess.run(cmd, capture_output=True, text=True)
        finally:
            if page is not None:  # what the browser took while training ran
                result["browser_cpu_seconds"] = browser_cpu_seconds() - browser_before
                stop.set()
                page.join()
        if proc.returncode:
            raise SystemExit(proc.stdout + proc.stderr)
        history = json.loads((Path(out) / "history.json").read_text())
        steps, seconds = history["step"][-1], history["seconds"][-1]
        # The second half of the run: the page has loaded by then (Chromium's
        # start and the page's first drawing take a few seconds of both cores).
        half = len(history["step"]) // 2
        late = (steps - history["step"][half - 1]) / (seconds - history["seconds"][half - 1])
        return {"steps": steps, "seconds": seconds, "steps_per_second": steps / seconds,
                "second_half_steps_per_second": late,
                "load_before": load_before, "load_after": os.getloadavg(), **result,
                "viewer": history.get("viewer")}


def frames(renderer, poses, samples, fov):
    """Frame times and the moving frames' PSNR along the orbit `poses`."""
    frame_times(renderer, poses[:3], 128, viewer.moving_samples(renderer, samples), fov, True)  # warm-up
    load = os.getloadavg()
    moving = frame_times(renderer, poses, 128, viewer.moving_samples(renderer, samples), fov, True)
    refined = frame_times(renderer, poses[::max(1, len(poses) // 4)], 256, samples, fov, False)
    t0 = time.perf_counter()  # a 1280 x 800 canvas's settled frame
    viewer.render_view(renderer, poses[0], fov, SETTLED[1], SETTLED[0], samples)
    settled = time.perf_counter() - t0
    # What the cheaper moving frame gives up: its PSNR against the resting
    # frame of the same pose at the same 128 x 128.
    errors = []
    for c2w in poses[::max(1, len(poses) // 4)]:
        pair = [viewer.render_view(renderer, c2w, fov, 1.0, 128, n, moving=m).astype("float32") / 255
                for n, m in ((viewer.moving_samples(renderer, samples), True), (samples, False))]
        errors.append(float(((pair[0] - pair[1]) ** 2).mean()))
    result = {"load_before_frames": load, "load_after_frames": os.getloadavg(),
              "moving_128_fps": len(moving) / sum(moving),
              "moving_128_worst_ms": 1000 * max(moving),
              "refined_256_median_s": sorted(refined)[len(refined) // 2],
              "refined_256_worst_s": max(refined), "settled_1280x800_s": settled,
              "moving_128_psnr_vs_resting": -10 * math.log10(sum(errors) / len(errors))}
    print(f"orbit of {len(moving)} frames at 128 x 128: {result['moving_128_fps']:.1f} fps "
          f"(worst frame {result['moving_128_worst_ms']:.0f} ms); refined 256 x 256: median "
          f"{result['refined_256_median_s']:.3f} s, worst {result['refined_256_worst_s']:.3f} s; "
          f"settled 1280 x 800: {settled:.2f} s; "
          f"moving frames {result['moving_128_psnr_vs_resting']:.1f} dB against resting ones "
          f"(load average {load[0]:.1f} before, {result['load_after_frames'][0]:.1f} after)", flush=True)

    return result


SETTLED = (1280, 1.6)  # the settled frame: the longer side, and the canvas's aspect (1280 x 800)


def load_grid_module(path):
    """Another version of lumivox_app/field/grid.py, as a module of its own."""
    spec = importlib.util.spec_from_file_location("baseline_grid", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def alternate_settled(renderer, c2w, samples, fov, settings, pairs, use):
    """The settled frame rendered `pairs` times under each of `settings`
    (`use(setting)` puts one in place), alternating, the order reversed in
    odd pairs: per setting the seconds and CPU-seconds of each frame, and
    its image."""
    times, cpu, images = {s: [] for s in settings}, {s: [] for s in settings}, {}
    for i in range(pairs):
        for setting in settings if i % 2 == 0 else settings[::-1]:
            use(setting)
            t0, c0 = time.perf_counter(), time.process_time()
            images[setting] = viewer.render_view(renderer, c2w, fov, SETTLED[1], SETTLED[0],
                                                 samples)
            times[setting].append(time.perf_counter() - t0)
            cpu[setting].append(time.process_time() - c0)
    return times, cpu, images


def settled_against_baseline(renderer, c2w, samples, fov, baseline, pairs):
    """The settled frame rendered `pairs` times each by this tree's grid.render
    and by `baseline`'s, alternating (this tree first in even pairs):
    seconds of each, their ratios, and whether the frames have the same bits."""
    from lumivox_app.field import grid as grids

    mine, older = grids.render, load_grid_module(baseline).render
    takes_threshold = "threshold" in inspect.signature(older).parameters

    def theirs(*args, threshold=None, **kw):  # an older render drops at its own threshold
        return older(*args, **kw, **({"threshold": threshold} if takes_threshold else {}))
    renders = {"this": mine, "baseline": theirs}

    def use(name):
        grids.render = renders[name]  # what the renderer calls (model.render_rays)
    try:
        times, _, images = alternate_settled(renderer, c2w, samples, fov, ("this", "baseline"),
                                             pairs, use)
    finally:
        grids.render = mine
    ratios = [b / a for a, b in zip(times["this"], times["baseline"])]
    same = bool((images["this"] == images["baseline"]).all())
    print(f"settled 1280 x 800, this tree against {baseline}, alternating: this "
          f"{', '.join(f'{t:.2f}' for t in times['this'])} s; baseline "
          f"{', '.join(f'{t:.2f}' for t in times['baseline'])} s; baseline / this per pair "
          f"{', '.join(f'{r:.3f}' for r in ratios)} (median {statistics.median(ratios):.3f}); "
          f"same image: {same}", flush=True)
    return {"baseline": baseline, "settled_this_s": times["this"],
            "settled_baseline_s": times["baseline"], "settled_baseline_over_this": ratios,
            "settled_baseline_over_this_median": statistics.median(ratios),
            "settled_same_image": same}


def settled_thresholds(renderer, c2w, samples, fov, thresholds, pairs):
    """The settled frame rendered `pairs` times at each transmittance
    threshold behind which samples are dropped (grid.VIEW_TERMINATE_BELOW
    set to each in turn; the order reversed in odd pairs): seconds, the
    samples whose density was evaluated and those kept (coloured), and the
    largest difference of the 8-bit image from the first threshold's."""
    from lumivox_app.field import grid as grids

    shown, front_pass, field = grids.VIEW_TERMINATE_BELOW, grids.front_pass, renderer.model
    colour = field.colour
    # The samples of the last frame at each threshold: reset when it is put in place.
    stats = {tau: {} for tau in thresholds}

    def counting_front_pass(*args, **kw):
        sigma, features, rows = front_pass(*args, **kw)
        counts = stats[grids.VIEW_TERMINATE_BELOW]
        counts["evaluated"] = counts.get("evaluated", 0) + features.shape[0]
        return sigma, features, rows

    def counting_colour(ops, geometry, *args, **kw):
        counts = stats[grids.VIEW_TERMINATE_BELOW]
        counts["coloured"] = counts.get("coloured", 0) + geometry.shape[0]
        return colour(ops, geometry, *args, **kw)

    def use(tau):
        grids.VIEW_TERMINATE_BELOW = tau
        stats[tau] = {"evaluated": 0, "coloured": 0}
    try:
        grids.front_pass = counting_front_pass
        field.colour = counting_colour
        times, _, images = alternate_settled(renderer, c2w, samples, fov, thresholds, pairs, use)
    finally:
        grids.VIEW_TERMINATE_BELOW, grids.front_pass = shown, front_pass
        del field.colour
    first = thresholds[0]
    out = []
    for tau in thresholds:
        st = stats[tau]
        st["seconds"], st["threshold"] = times[tau], tau
        st["max_8bit_difference"] = int(np.abs(images[tau].astype(np.int16)
                                               - images[first].astype(np.int16)).max())
        st["pixels_differing"] = int((images[tau] != images[first]).any(-1).sum())
        st["over_first_median"] = statistics.median(
            a / b for a, b in zip(times[tau], times[first]))
        print(f"settled 1280 x 800 dropping samples behind transmittance {tau:.6g}: "
              f"{', '.join(f'{t:.2f}' for t in st['seconds'])} s (median ratio to {first:.6g} "
              f"in the same pair {st['over_first_median']:.3f}); {st['evaluated']:,} samples "
              f"evaluated, {st['coloured']:,} coloured; largest 8-bit difference {st['max_8bit_difference']} "
              f"({st['pixels_differing']} pixels differ)", flush=True)
        out.append(st)
    return {"settled_thresholds": out}


def settled_workers(renderer, c2w, samples, fov, workers, pairs):
    """The settled frame rendered `pairs` times with each number of threads
    rendering its chunks at once (FieldRenderer.workers; the order reversed
    in odd pairs): seconds, their ratio to the first's in the same pair, and
    whether the images have the same bits."""
    saved = renderer.workers
    try:
        times, cpu, images = alternate_settled(renderer, c2w, samples, fov, workers, pairs,
                                               lambda w: setattr(renderer, "workers", w))
    finally:
        renderer.workers = saved
    first = workers[0]
    out = []
    for w in workers:
        ratio = statistics.median(a / b for a, b in zip(times[w], times[first]))
        same = bool((images[w] == images[first]).all())
        print(f"settled 1280 x 800 with {w} chunk thread(s), {torch.get_num_threads()} torch "
              f"thread(s): {', '.join(f'{t:.2f}' for t in times[w])} s (median ratio to {first} "
              f"in the same pair {ratio:.3f}); CPU-s {', '.join(f'{t:.2f}' for t in cpu[w])}; "
              f"same image: {same}", flush=True)
        out.append({"workers": w, "seconds": times[w], "cpu_seconds": cpu[w],
                    "over_first_median": ratio, "same": same})
    return {"settled_workers": out}


def summary(result):
    """The figures against their aims, last in the output."""
    lines = []
    if "settled_1280x800_s" in result:
        lines.append(f"settled 1280 x 800 frame: {result['settled_1280x800_s']:.2f} s (aim: within 3 s)")
    if "training_steps_ratio" in result:
        lines.append(f"training with a watching page / without: {result['training_steps_ratio']:.3f} "
                     f"over whole runs, {result['training_second_half_steps_ratio']:.3f} over their "
                     f"second halves (medians; aim: at least 0.90)")
    for line in lines:
        print(line)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("checkpoint", help="a checkpoint of the default field (bash scripts/train.sh)")
    p.add_argument("--frames", type=int, default=60, help="poses of the orbit (0: skip the frame times)")
    p.add_argument("--samples", type=int, default=None, help="samples per ray (default: the viewer's)")
    p.add_argument("--train-seconds", type=float, default=40.0,
                   help="training time of each run of the slowdown measurement (0: skip it)")
    p.add_argument("--train-steps", type=int, default=0,
                   help="train this many steps in each run instead of --train-seconds: every run "
                   "then does the same work (a run for a fixed time trains a field whose samples, "
                   "and so whose steps, differ with its speed)")
    p.add_argument("--pairs", type=int, default=2,
                   help="runs with the viewer, each between two without (this machine is noisy)")
    p.add_argument("--train-args", default="", help="more train.py arguments for those runs")
    p.add_argument("--browser-nice", type=int, default=0,
                   help="niceness of the dragging Chromium (19: it takes the cores only when "
                   "training leaves them free, as a browser on another machine would)")
    p.add_argument("--browser-cores", metavar="LIST",
                   help="run Chromium on these cores (taskset's list, say 2,3) instead of the "
                   "benchmark's: the viewer's own cost, as with a browser on another machine")
    p.add_argument("--page", choices=["drag", "watch"], default="drag",
                   help="what the connected page does while training: keep dragging the view, "
                   "or show the frames of the field being trained without moving")
    p.add_argument("--engine", choices=["lumivox", "torch"], help="default: the checkpoint's")
    p.add_argument("--threads", type=int, default=0, help="torch threads (0: leave as is)")
    p.add_argument("--output", default=str(ROOT / "benchmarks" / "results" / "viewer.json"))
    p.add_argument("--baseline", metavar="GRID_PY",
                   help="another version of lumivox_app/field/grid.py: its settled frame timed "
                   "against this tree's, alternating in this process")
    p.add_argument("--baseline-pairs", type=int, default=3,
                   help="settled frames of each in the comparison with --baseline")
    p.add_argument("--thresholds", metavar="LIST",
                   help="comma-separated transmittances (say 1e-4,0.001953125): the settled frame "
                   "timed dropping the samples behind each, alternating in this process")
    p.add_argument("--threshold-pairs", type=int, default=3,
                   help="settled frames at each threshold with --thresholds")
    p.add_argument("--workers", metavar="LIST",
                   help="comma-separated numbers of threads rendering a frame's chunks at once "
                   "(say 1,2): the settled frame timed with each, alternating in this process")
    p.add_argument("--workers-pairs", type=int, default=3,
                   help="settled frames with each number with --workers")
    p.add_argument("--screenshot", metavar="PNG",
                   help="only write a screenshot of the page on the checkpoint's field and exit")
    args = p.parse_args()

    if args.threads > 0:
        torch.set_num_threads(args.threads)
    models.keep_freed_memory()  # as lumivox-view runs
    renderer = view.load_renderer(args.checkpoint, engine=args.engine)
    if args.screenshot:
        screenshot(renderer, args.screenshot)
        return
    samples = args.samples or renderer.samples_default
    sc = renderer.scene
    fov = 2 * math.atan(0.5 * sc["height"] / float(sc["intrinsics"][1, 1]))
    poses = models.orbit(renderer.config, args.frames)
    result = {"checkpoint": args.checkpoint, "threads": torch.get_num_threads(), "samples": samples}
    if args.frames > 0:
        result.update(frames(renderer, poses, samples, fov))
    if args.baseline:
        result.update(settled_against_baseline(renderer, poses[0] if args.frames > 0 else
                                               models.orbit(renderer.config, 1)[0], samples, fov,
                                               args.baseline, args.baseline_pairs))
    if args.thresholds:
        result.update(settled_thresholds(renderer, poses[0] if args.frames > 0 else
                                         models.orbit(renderer.config, 1)[0], samples, fov,
                                         [float(t) for t in args.thresholds.split(",")],
                                         args.threshold_pairs))
    if args.workers:
        result.update(settled_workers(renderer, poses[0] if args.frames > 0 else
                                      models.orbit(renderer.config, 1)[0], samples, fov,
                                      [int(w) for w in args.workers.split(",")],
                                      args.workers_pairs))
    if args.train_seconds > 0 or args.train_steps > 0:
        train_args = args.train_args.split()
        if args.train_steps > 0:
            train_args += ["--steps", str(args.train_steps)]
        runs = []
        # A B A B ... B A: each run with the viewer between two without, so
        # that the machine's drift (its speed changes by a tenth over minutes)
        # cancels in the ratio of each to the mean of its two neighbours.
        for with_viewer in (False, True) * args.pairs + (False,):
            seconds = 0 if args.train_steps > 0 else args.train_seconds
            run = train_run(train_args, seconds, free_port() if with_viewer else None,
                            args.browser_nice, args.page == "drag", args.browser_cores)
            run["with_viewer"] = with_viewer
            runs.append(run)
            print(f"training {'with' if with_viewer else 'without'} the viewer: "
                  f"{run['steps_per_second']:.2f} steps/s, second half "
                  f"{run['second_half_steps_per_second']:.2f} ({run['steps']} steps in {run['seconds']:.1f} s; "
                  f"load average {run['load_before'][0]:.1f} before, {run['load_after'][0]:.1f} after"
                  + (f"; {run.get('drags', 0)} drags, the browser took "
                     f"{run['browser_cpu_seconds']:.1f} CPU-s, viewer {run['viewer']}"
                     if with_viewer else "")
                  + ")", flush=True)
        result["training_runs"] = runs
        result["browser_nice"], result["browser_cores"] = args.browser_nice, args.browser_cores
        result["page"] = args.page
        for key, name in (("steps_per_second", "training_steps_ratio"),
                          ("second_half_steps_per_second", "training_second_half_steps_ratio")):
            ratios = sorted(runs[i][key] / (0.5 * (runs[i - 1][key] + runs[i + 1][key]))
                            for i in range(1, len(runs), 2))
            result[name + "s"], result[name] = ratios, statistics.median(ratios)
        ratios = result["training_steps_ratios"]
        print(f"steps per second with the viewer / the mean of the runs without it either side: "
              f"median {result['training_steps_ratio']:.3f} (from {ratios[0]:.3f} to "
              f"{ratios[-1]:.3f}); second halves of the runs (the page has loaded): median "
              f"{result['training_second_half_steps_ratio']:.3f}")
    Path(args.output).parent.mkdir(parents=True, exist_ok=True)
    Path(args.output).write_text(json.dumps(result, indent=1))
    print(f"wrote {args.output}")
    summary(result)


if __name__ == "__main__":
    main()
