"""Render a trained field along a camera path: images or a video.

    lumivox-render train_out/checkpoint.pt                      # an orbit, PNGs in render_out/
    lumivox-render ckpt.pt --output orbit.mp4 --width 320 --fps 30
    lumivox-render ckpt.pt --cameras held-out --output held_out/
    lumivox-render ckpt.pt --path path.json --output flight.gif

The cameras: an orbit around the scene's up axis at the training cameras'
mean distance and height (default), the training or held-out cameras of
the data the field was trained on (`--data` as lumivox-train's), or a
camera path file as the viewer records it (JSON: version 1, width, height,
fps and frames of a camera-to-world matrix, x right, y down, z forward, and
a focal length in pixels for an image `width` wide).  The output: a folder
of PNGs (frame_0000.png, ...), or an animated GIF or MP4 (through imageio;
MP4 needs the imageio-ffmpeg package).  lumivox-train's `--render` and
`--video` render through the same functions.
"""
import json
import math
import sys
import time
from pathlib import Path

import torch

from lumivox_app import cli
from lumivox_app.field import model as models

VIDEO_SUFFIXES = (".gif", ".mp4")


class Camera:
    """A pinhole camera: camera-to-world `c2w` [4, 4] float64 (x right, y down,
    z forward), intrinsics `K` [3, 3] (fx, fy, cx, cy; pixel centres at
    integer coordinates), and the image size."""

    def __init__(self, c2w, K, width, height):
        self.c2w = torch.as_tensor(c2w, dtype=torch.float64)
        self.K = torch.as_tensor(K, dtype=torch.float64)
        self.width, self.height = int(width), int(height)

    def resized(self, width, height):
        """The same camera with an image of another size: focal lengths and
        principal point scale with it (pixel centres stay at the same places
        in the field of view)."""
        sx, sy = width / self.width, height / self.height
        K = self.K.clone()
        K[0, 0], K[1, 1] = K[0, 0] * sx, K[1, 1] * sy
        K[0, 2], K[1, 2] = (K[0, 2] + 0.5) * sx - 0.5, (K[1, 2] + 0.5) * sy - 0.5
        return Camera(self.c2w, K, width, height)


def centred_intrinsics(focal, width, height):
    return torch.tensor([[focal, 0.0, (width - 1) / 2], [0.0, focal, (height - 1) / 2],
                         [0.0, 0.0, 1.0]], dtype=torch.float64)


def orbit_cameras(config, frames):
    """`frames` cameras on the orbit of lumivox_app.field.model.orbit at the
    training image size and focal length."""
    K = torch.tensor(config["intrinsics"], dtype=torch.float64)
    return [Camera(c2w, K, config["width"], config["height"]) for c2w in models.orbit(config, frames)]


def data_cameras(config, which, data=None):
    """The training (`which` 'train') or held-out ('held-out') cameras of the
    data the field was trained on: `data` as lumivox-train's --data, else
    the data lumivox-train trains on by default (the soft spheres for a field
    trained on them)."""
    from lumivox_app.training import train

    argv = ["--render", "-"]
    if data is not None:
        argv += ["--data", str(data)]
    elif config.get("synthetic"):
        argv += ["--data", "spheres", "--height", str(config["height"]), "--width",
                 str(config["width"]), "--reference-samples", "1"]
    if data is not None and not Path(data).is_dir() and data != "spheres":
        raise cli.UsageError(f"--data {data}: no such folder")
    try:
        train_set, test_set = train.load_data(train.parse_args(argv))
    except (FileNotFoundError, KeyError, ValueError, json.JSONDecodeError) as e:
        raise cli.UsageError(f"--data {data}: cannot read its views ({e})") from None
    views = train_set if which == "train" else test_set
    h, w = views["images"].shape[1:3]
    return [Camera(c2w, views["intrinsics"], w, h) for c2w in views["poses"]]


def read_path(path):
    """(cameras, fps) of a camera path file; a UsageError naming the file and
    the faulty entry where it is not one."""
    path = Path(path)

    def bad(what):
        return cli.UsageError(f"camera path {path}: {what}")

    try:
        doc = json.loads(path.read_text())
    except FileNotFoundError:
        raise bad("no such file") from None
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise bad(f"not a JSON file ({e})") from None
    if not isinstance(doc, dict):
        raise bad("not a JSON object")
    if doc.get("version") != 1:
        raise bad(f"version must be 1, got {doc.get('version')!r}")
    size = []
    for key in ("width", "height"):
        v = doc.get(key)
        if not isinstance(v, int) or isinstance(v, bool) or not 1 <= v <= 16384:
            raise bad(f"{key} must be a whole number of pixels from 1 to 16384, got {v!r}")
        size.append(v)
    width, height = size
    fps = doc.get("fps", 24)
    if not isinstance(fps, (int, float)) or isinstance(fps, bool) or not 0 < fps <= 1000:
        raise bad(f"fps must be a number in (0, 1000], got {fps!r}")
    frames = doc.get("frames")
    if not isinstance(frames, list) or not frames:
        raise bad("frames must be a non-empty list")
    cameras = []
    for i, frame in enumerate(frames):
        if not isinstance(frame, dict):
            raise bad(f"frame {i} is not an object")
        try:
            c2w = torch.tensor(frame["c2w"], dtype=torch.float64)
            focal = float(frame["focal"])
        except (KeyError, TypeError, ValueError) as e:
            raise bad(f"frame {i} needs c2w (4 x 4 numbers) and focal (a number): {e}") from None
        if c2w.shape != (4, 4) or not bool(torch.isfinite(c2w).all()):
            raise bad(f"frame {i}: c2w must be 4 x 4 finite numbers, got shape {list(c2w.shape)}")
        rotation = c2w[:3, :3]
        if not torch.allclose(rotation.T @ rotation, torch.eye(3, dtype=torch.float64), atol=1e-3):
            raise bad(f"frame {i}: c2w's 3 x 3 part is not a rotation")
        if not (math.isfinite(focal) and focal > 0):
            raise bad(f"frame {i}: focal must be a positive number of pixels, got {frame['focal']!r}")
        cameras.append(Camera(c2w, centred_intrinsics(focal, width, height), width, height))
    return cameras, float(fps)


def render_camera(field, occupancy, config, camera, engine=None):
    """The [H, W, 3] image of a Camera, float32 in [0, 1] (unclamped)."""
    from lumivox_app.data import views

    origins, directions = views.camera_rays(camera.K.float(), camera.height, camera.width,
                                            [camera.c2w])
    image = models.render_rays(field, occupancy, origins, directions, engine or config["engine"])
    return image.reshape(camera.height, camera.width, 3)


def to_uint8(image):
    return (image.clamp(0, 1) * 255 + 0.5).to(torch.uint8).numpy()


def check_output(output):
    """A UsageError now, before any rendering, for an output that cannot be
    written: an unknown file type, MP4 without its encoder, a missing folder."""
    output = Path(output)
    suffix = output.suffix.lower()
    if suffix in VIDEO_SUFFIXES:
        if not output.parent.is_dir():
            raise cli.UsageError(f"--output {output}: folder {output.parent} does not exist")
        if suffix == ".mp4":
            try:
                import imageio_ffmpeg  # noqa: F401
            except ImportError:
                raise cli.UsageError(f"--output {output}: MP4 needs the imageio-ffmpeg package "
                                     "(pip install imageio-ffmpeg); .gif or a folder of PNGs "
                                     "need nothing more") from None
    elif suffix:
        raise cli.UsageError(f"--output {output}: give a folder (PNGs), a .gif or an .mp4")
    elif output.exists() and not output.is_dir():
        raise cli.UsageError(f"--output {output}: exists and is not a folder")


def render_sequence(output, field, occupancy, config, cameras, fps=24.0, engine=None, quiet=False):
    """Renders `cameras` into `output`: a folder of PNGs (frame_0000.png, ...)
    or a .gif/.mp4 video at `fps` frames a second.  Progress on stderr.
    Returns the rendering seconds."""
    output = Path(output)
    check_output(output)
    video = output.suffix.lower() in VIDEO_SUFFIXES
    if not video:
        output.mkdir(parents=True, exist_ok=True)
    frames, seconds = [], 0.0
    with cli.progress(len(cameras), "frame", quiet) as bar:
        for i, camera in enumerate(cameras):
            t0 = time.perf_counter()
            image = to_uint8(render_camera(field, occupancy, config, camera, engine))
            seconds += time.perf_counter() - t0
            if video:
                frames.append(image)
            else:
                from PIL import Image

                Image.fromarray(image).save(output / f"frame_{i:04d}.png")
            bar.update(1)
    if video:
        import imageio.v2 as imageio

        if output.suffix.lower() == ".gif":
            imageio.mimsave(output, frames, duration=1000 / fps, loop=0)
        else:
            imageio.mimsave(output, frames, fps=fps)
    return seconds


def write_video(path, field, occupancy, config, frames, width=None, height=None, fps=24.0,
                quiet=False):
    """An orbit of `frames` frames as a .gif or .mp4 (lumivox-train --video):
    at the training image size unless `width`/`height` say otherwise."""
    cameras = sized(orbit_cameras(config, frames), width, height)
    return render_sequence(path, field, occupancy, config, cameras, fps, quiet=quiet)


def sized(cameras, width=None, height=None):
    """The cameras at `width` x `height`; one of them alone keeps each camera's aspect ratio."""
    out = []
    for c in cameras:
        w = width or (max(1, round(c.width * height / c.height)) if height else c.width)
        h = height or (max(1, round(c.height * width / c.width)) if width else c.height)
        out.append(c if (w, h) == (c.width, c.height) else c.resized(w, h))
    return out


def parse_args(argv=None):
    p = cli.Parser(prog="lumivox-render", description=__doc__.split("\n\n")[0],
                   epilog="The path file's format and the cameras are described in "
                   "docs/training.md.")
    p.add_argument("checkpoint", help="checkpoint written by lumivox-train")
    src = p.add_argument_group("cameras")
    src.add_argument("--cameras", choices=["orbit", "train", "held-out"], default="orbit",
                     help="an orbit around the scene (default), or the training or held-out "
                     "cameras of the data the field was trained on")
    src.add_argument("--path", metavar="FILE",
                     help="a camera path file (as the viewer records it) instead of --cameras")
    src.add_argument("--frames", type=int, default=48, help="frames of the orbit (default 48)")
    src.add_argument("--data", help="the training data (lumivox-train's --data) for --cameras "
                     "train/held-out; default: the data lumivox-train trains on by default")
    out = p.add_argument_group("output")
    out.add_argument("--output", default="render_out",
                     help="a folder of PNGs (default render_out), or a .gif or .mp4 file")
    out.add_argument("--width", type=int, help="image width (default: the cameras'; with "
                     "--height alone, the cameras' aspect ratio)")
    out.add_argument("--height", type=int, help="image height (default: the cameras')")
    out.add_argument("--fps", type=float,
                     help="frames a second of a video (default: the path file's, else 24)")
    out.add_argument("--engine", choices=["lumivox", "torch"],
                     help="render with this engine (default: the checkpoint's)")
    out.add_argument("--threads", type=int, default=0, help="torch threads (0: leave as is)")
    out.add_argument("--quiet", action="store_true", help="no progress on stderr")
    args = p.parse_args(argv)
    for name in ("width", "height"):
        v = getattr(args, name)
        if v is not None and not 1 <= v <= 16384:
            p.error(f"--{name} must be from 1 to 16384, got {v}")
    if args.frames < 1:
        p.error(f"--frames must be at least 1, got {args.frames}")
    if args.fps is not None and not 0 < args.fps <= 1000:
        p.error(f"--fps must be in (0, 1000], got {args.fps}")
    if args.path and args.cameras != "orbit":
        p.error("give --path or --cameras, not both")
    return args


def main(argv=None):
    args = parse_args(argv)
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    models.keep_freed_memory()
    check_output(args.output)
    fps = 24.0
    if args.path:  # read first: a bad path file fails before the checkpoint loads
        cameras, fps = read_path(args.path)
    field, occupancy, config = cli.load_checkpoint(args.checkpoint)
    if args.engine == "torch" and config.get("grid", {}).get("scene") == "unbounded":
        raise cli.UsageError(f"{args.checkpoint}: an unbounded scene renders on the lumivox "
                             "engine only (the torch engine marches one box at fixed steps)")
    if not args.path:
        cameras = (orbit_cameras(config, args.frames) if args.cameras == "orbit"
                   else data_cameras(config, args.cameras, args.data))
    fps = args.fps or fps
    cameras = sized(cameras, args.width, args.height)
    seconds = render_sequence(args.output, field, occupancy, config, cameras, fps,
                              args.engine, args.quiet)
    size = {(c.width, c.height) for c in cameras}
    print(f"rendered {len(cameras)} frame(s) of "
          + ", ".join(f"{w}x{h}" for w, h in sorted(size))
          + f" in {seconds:.1f} s; wrote {args.output}")


def entry():
    """The console script lumivox-render."""
    cli.run("lumivox-render", main, sys.argv[1:])


if __name__ == "__main__":
    entry()
