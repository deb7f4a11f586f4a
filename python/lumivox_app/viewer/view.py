"""Fly around a trained radiance field in the browser.

    lumivox-view train_out/checkpoint.pt

then open the address it prints (http://127.0.0.1:8080, or the next free
port when another program has 8080; drag to orbit, scroll to zoom).  The
field is rendered by lumivox on this machine from the browser's camera;
lumivox_app/viewer/server.py says how frames are scheduled.
"""
import logging
import sys
from pathlib import Path

import torch

from lumivox_app import cli
from lumivox_app.field import model as models
from lumivox_app.training import train
from lumivox_app.viewer import server as viewer

log = logging.getLogger("lumivox.viewer")


def load_renderer(path, data=None, engine=None):
    """The renderer of a checkpoint, with the cameras and held-out views of
    its training data: those of `data` (train.py's --data) if given, else
    those the checkpoint carries; the soft spheres' for an older checkpoint
    of a field trained on them; none (with a warning) for an older
    checkpoint of other data."""
    field, occupancy, config = cli.load_checkpoint(path)
    if engine is not None:
        config["engine"] = engine
    views = models.load_views(path)
    train_set = test_set = None
    if data is not None:
        if data != "spheres" and not Path(data).is_dir():
            raise cli.UsageError(f"--data {data}: no such folder (give the folder the "
                                 f"field was trained on, or leave --data out to use the cameras "
                                 f"{path} carries)")
        train_set, test_set = _data(path, config, ["--data", data])
    elif views is not None:
        train_set = {"poses": views["train_poses"]}
        test_set = {"poses": views["test_poses"], "images": views["test_images"].float() / 255}
    elif config["synthetic"]:
        train_set, test_set = _data(path, config, ["--data", "spheres"])
    else:
        log.warning("%s carries no cameras (written by an older lumivox-train) and no --data was "
                    "given: the page shows no training cameras or held-out views; give --data "
                    "FOLDER, the data it was trained on, for them", path)
    renderer = viewer.FieldRenderer(field, occupancy, config,
                                    viewer.scene_info(config, train_set, test_set))
    # Settled frames in two threads: the same image, one chunk's Python work
    # beside another's arithmetic (docs/viewer.md has the measurements).
    renderer.workers = 2
    return renderer


def _data(path, config, argv):
    argv = ["--render", str(path)] + argv
    if argv[-1] == "spheres":
        argv += ["--height", str(config["height"]), "--width", str(config["width"]),
                 "--reference-samples", str(config["reference_samples"])]
    return train.load_data(train.parse_args(argv))


def main(argv=None):
    p = cli.Parser(prog="lumivox-view", description="Serve a live viewer of a trained field: a web page "
                                "showing it rendered by lumivox from the browser's camera.")
    p.add_argument("checkpoint", help="checkpoint written by lumivox-train")
    p.add_argument("--port", type=int, help="port to serve on; refused if another program "
                   "has it (default: 8080, or the next free one after it)")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on. The default serves this machine only; "
                   "--host 0.0.0.0 lets anyone who can reach this machine over the network "
                   "open the viewer (there is no password)")
    p.add_argument("--data", help="the training data folder (train.py's --data), for its cameras "
                   "and held-out views; default: those the checkpoint carries")
    p.add_argument("--engine", choices=["lumivox", "torch"],
                   help="render with this engine (default: the checkpoint's)")
    p.add_argument("--resolution", type=int, default=256, help="longer side of a resting frame")
    p.add_argument("--moving-resolution", type=int, default=128,
                   help="longer side of frames while the camera moves")
    p.add_argument("--max-resolution", type=int, default=viewer.MAX_RESOLUTION,
                   help="cap of the settled frame's longer side (which is the canvas's own)")
    p.add_argument("--path-dir", default=".",
                   help="folder the page's 'record camera path' writes into (default: here)")
    p.add_argument("--threads", type=int, default=0, help="torch threads (0: leave as is)")
    args = p.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s: %(message)s")
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    models.keep_freed_memory()
    renderer = load_renderer(args.checkpoint, args.data, args.engine)
    try:
        view = viewer.Viewer(renderer, host=args.host, port=args.port or 8080,
                             resolution=args.resolution, moving_resolution=args.moving_resolution,
                             max_resolution=args.max_resolution, exact_port=args.port is not None,
                             path_dir=args.path_dir)
    except OSError as error:
        raise cli.UsageError(str(error)) from None
    print(f"viewer on {view.url} (Ctrl-C stops it)", flush=True)
    viewer.serve_until_interrupted(view)


def entry():
    """The console script lumivox-view: bad input as one line, exit status 2."""
    cli.run("lumivox-view", main, sys.argv[1:])


if __name__ == "__main__":
    entry()
