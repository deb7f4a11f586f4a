"""Fly around a trained radiance field in the browser.

    python examples/view.py train_out/checkpoint.pt

then open http://127.0.0.1:8080 (drag to orbit, scroll to zoom).  The
field is rendered by lumivox on this machine from the browser's camera;
see examples/viewer.py for how frames are scheduled.
"""
import argparse
import logging
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
import train  # noqa: E402
import viewer  # noqa: E402


def scene_of(ckpt, data=None):
    """The cameras and held-out references of a checkpoint's training data:
    `--data` if given, else the views train.py makes of the analytic scene."""
    argv = ["--height", str(ckpt["height"]), "--width", str(ckpt["width"]),
            "--reference-samples", str(ckpt.get("reference_samples", 64))]
    if data is not None:
        argv += ["--data", data]
    elif not ckpt["synthetic"]:
        return {"train_poses": torch.zeros(0, 4, 4), "test_poses": torch.zeros(0, 4, 4),
                "test_images": torch.zeros(0, ckpt["height"], ckpt["width"], 3),
                "intrinsics": ckpt["intrinsics"], "height": ckpt["height"], "width": ckpt["width"]}
    train_set, test_set = train.load_data(train.parse_args(argv))
    return viewer.scene_info(train_set, test_set)


def load_renderer(path, data=None):
    field, ops, ckpt = train.load_field(path)
    return viewer.DenseRenderer(field, ops, ckpt["near"], ckpt["far"], scene_of(ckpt, data))


def main(argv=None):
    p = argparse.ArgumentParser(description="Serve a live viewer of a trained field "
                                "(a web page rendered by lumivox from the browser's camera).")
    p.add_argument("checkpoint", help="checkpoint written by examples/train.py")
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on; the default serves this machine only. "
                   "--host 0.0.0.0 lets anyone who can reach this machine over the network "
                   "open the viewer (there is no password)")
    p.add_argument("--data", help="the training data folder (--data of train.py), to draw its "
                   "cameras and render its held-out views; without it, the analytic scene's")
    p.add_argument("--resolution", type=int, default=256, help="longer side of a resting frame")
    p.add_argument("--moving-resolution", type=int, default=128,
                   help="longer side of frames while the camera moves")
    p.add_argument("--threads", type=int, default=0, help="torch threads (0: leave as is)")
    args = p.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s: %(message)s")
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    renderer = load_renderer(args.checkpoint, args.data)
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
