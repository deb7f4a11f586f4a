"""Fly around a trained radiance field in the browser.

    lumivox-view train_out/checkpoint.pt

then open http://127.0.0.1:8080 (drag to orbit, scroll to zoom).  The
field is rendered by lumivox on this machine from the browser's camera;
lumivox_app/viewer/server.py says how frames are scheduled.
"""
import argparse
import logging
import time

import torch

from lumivox_app.field import model as models
from lumivox_app.training import train
from lumivox_app.viewer import server as viewer


def load_renderer(path, data=None, engine=None):
    """The renderer of a checkpoint, with the cameras and held-out views of
    its training data: `data` (train.py's --data) if given, else the data
    train.py trains on by default (the soft spheres for a field trained on them)."""
    field, occupancy, config = models.load_checkpoint(path)
    if engine is not None:
        config["engine"] = engine
    argv = ["--render", str(path)]
    if data is not None:
        argv += ["--data", data]
    elif config["synthetic"]:
        argv += ["--data", "spheres", "--height", str(config["height"]), "--width",
                 str(config["width"]), "--reference-samples", str(config["reference_samples"])]
    train_set, test_set = train.load_data(train.parse_args(argv))
    return viewer.FieldRenderer(field, occupancy, config,
                                viewer.scene_info(config, train_set, test_set))


def main(argv=None):
    p = argparse.ArgumentParser(description="Serve a live viewer of a trained field: a web page "
                                "showing it rendered by lumivox from the browser's camera.")
    p.add_argument("checkpoint", help="checkpoint written by lumivox-train")
    p.add_argument("--port", type=int, default=8080, help="port to serve on (default 8080)")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on. The default serves this machine only; "
                   "--host 0.0.0.0 lets anyone who can reach this machine over the network "
                   "open the viewer (there is no password)")
    p.add_argument("--data", help="the training data folder (train.py's --data), for its cameras "
                   "and held-out views; default: the data train.py trains on by default")
    p.add_argument("--engine", choices=["lumivox", "torch"],
                   help="render with this engine (default: the checkpoint's)")
    p.add_argument("--resolution", type=int, default=256, help="longer side of a resting frame")
    p.add_argument("--moving-resolution", type=int, default=128,
                   help="longer side of frames while the camera moves")
    p.add_argument("--threads", type=int, default=0, help="torch threads (0: leave as is)")
    args = p.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s: %(message)s")
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    models.keep_freed_memory()
    try:
        renderer = load_renderer(args.checkpoint, args.data, args.engine)
    except models.CheckpointError as e:  # one line, no traceback
        raise SystemExit(f"lumivox-view: {e}") from None
    view = viewer.Viewer(renderer, host=args.host, port=args.port,
                         resolution=args.resolution, moving_resolution=args.moving_resolution)
    print(f"viewer on http://{args.host}:{args.port} (Ctrl-C stops it)", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        view.stop()


if __name__ == "__main__":
    main()
