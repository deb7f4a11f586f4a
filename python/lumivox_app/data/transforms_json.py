"""`transforms.json` as capture tools write it: intrinsics once for all frames
or per frame (`fl_x`, `fl_y`, `cx`, `cy`, `w`, `h`, or `camera_angle_x`),
the radial-tangential distortion (`k1`, `k2`, `k3`, `p1`, `p2`), OpenGL-style
camera-to-world `transform_matrix` (x right, y up, z backward), `file_path`
per frame and an optional `mask_path`.  A file's own split is taken from
`train_filenames` / `test_filenames` (or `val_filenames`) when it has them."""
import json
import math
import os
from pathlib import Path

import torch

from lumivox_app.data.cameras import CameraSet, DataError
from lumivox_app.data.images import IMAGE_SUFFIXES, image_size

GL_TO_CV = torch.diag(torch.tensor([1.0, -1.0, -1.0, 1.0], dtype=torch.float64))
MODELS = {"OPENCV", "PINHOLE", "SIMPLE_PINHOLE", "SIMPLE_RADIAL", "RADIAL"}
DISTORTION = ("k1", "k2", "k3", "p1", "p2")


def read_json(path):
    """A JSON object from a file, or one line saying what is wrong with it."""
    try:
        meta = json.loads(Path(path).read_text())
    except FileNotFoundError:
        raise DataError(f"{path}: file not found") from None
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise DataError(f"{path}: invalid JSON ({e})") from None
    if not isinstance(meta, dict):
        raise DataError(f"{path}: expected a JSON object, got {type(meta).__name__}")
    return meta


def frame_list(meta, path):
    frames = meta.get("frames")
    if not isinstance(frames, list) or not frames:
        what = "missing" if frames is None else f"a {type(frames).__name__}" if not \
            isinstance(frames, list) else "empty"
        raise DataError(f"{path}: 'frames' must be a non-empty list, it is {what}")
    return frames


def image_path(folder, name):
    """A frame's image: relative to the folder, `.png` added when the name has
    no image extension of its own (`r_0` and `r_0.5` are names, not extensions)."""
    path = folder / name
    return path if path.suffix.lower() in IMAGE_SUFFIXES else path.with_name(path.name + ".png")


def pose_of(frame, where):
    """A frame's 4 x 4 camera-to-world matrix in the x-right, y-down, z-forward frame."""
    if "transform_matrix" not in frame:
        raise DataError(f"{where}: missing 'transform_matrix'")
    try:
        c2w = torch.tensor(frame["transform_matrix"], dtype=torch.float64)
    except (TypeError, ValueError):
        raise DataError(f"{where}: 'transform_matrix' is not a matrix of numbers") from None
    if c2w.shape == (3, 4):
        c2w = torch.cat([c2w, torch.tensor([[0.0, 0.0, 0.0, 1.0]], dtype=torch.float64)])
    if c2w.shape != (4, 4):
        raise DataError(f"{where}: 'transform_matrix' must be 4 x 4, got {tuple(c2w.shape)}")
    if not bool(torch.isfinite(c2w).all()):
        raise DataError(f"{where}: 'transform_matrix' has a non-finite entry")
    return c2w @ GL_TO_CV


def intrinsics_of(entry, fallback, where, size=None):
    """fx, fy, cx, cy, w, h and the distortion of a frame (`entry`), missing
    keys taken from the file's top level (`fallback`)."""
    get = lambda k: entry.get(k, fallback.get(k))
    model = get("camera_model")
    if model is not None and model not in MODELS:
        raise DataError(f"{where}: camera_model {model!r} is not supported "
                        f"(supported: {', '.join(sorted(MODELS))})")
    w, h = get("w"), get("h")
    if (w is None or h is None) and size is not None:
        w, h = size
    values = {"w": w, "h": h}
    if get("fl_x") is not None:
        values["fx"] = get("fl_x")
        values["fy"] = get("fl_y") if get("fl_y") is not None else get("fl_x")
    elif get("camera_angle_x") is not None and w is not None:
        values["fx"] = 0.5 * w / math.tan(0.5 * float(get("camera_angle_x")))
        values["fy"] = 0.5 * h / math.tan(0.5 * float(get("camera_angle_y"))) \
            if get("camera_angle_y") is not None else values["fx"]
    else:
        raise DataError(f"{where}: needs fl_x or camera_angle_x")
    values["cx"] = get("cx") if get("cx") is not None else (w / 2 if w is not None else None)
    values["cy"] = get("cy") if get("cy") is not None else (h / 2 if h is not None else None)
    values.update({k: get(k) or 0.0 for k in DISTORTION})
    for k, v in values.items():
        if not isinstance(v, (int, float)) or isinstance(v, bool) or not math.isfinite(v):
            raise DataError(f"{where}: '{k}' must be a finite number, got {v!r}")
    if values["fx"] <= 0 or values["fy"] <= 0:
        raise DataError(f"{where}: focal length must be positive")
    return values


def read(folder, name="transforms.json"):
    """A CameraSet from `folder/name`."""
    folder = Path(folder)
    path = folder / name
    meta = read_json(path)
    frames = frame_list(meta, path)
    c2w, params, images, masks = [], [], [], []
    for i, frame in enumerate(frames):
        where = f"{path}: frame {i}"
        if not isinstance(frame, dict):
            raise DataError(f"{where}: expected an object, got {type(frame).__name__}")
        if not isinstance(frame.get("file_path"), str):
            raise DataError(f"{where}: missing 'file_path'")
        image = image_path(folder, frame["file_path"])
        where = f"{path}: frame {i} ({frame['file_path']})"
        c2w.append(pose_of(frame, where))
        if not image.exists():
            raise DataError(f"{where}: image {image} not found")
        need_size = any(frame.get(k, meta.get(k)) is None for k in ("w", "h"))
        params.append(intrinsics_of(frame, meta, where, image_size(image) if need_size else None))
        images.append(image)
        mask = frame.get("mask_path")
        if mask is not None:
            mask = folder / mask
            if not mask.exists():
                raise DataError(f"{where}: mask {mask} not found")
        masks.append(mask)
    col = lambda k: torch.tensor([float(p[k]) for p in params], dtype=torch.float64)
    held_out = None
    test_names = meta.get("test_filenames") or meta.get("val_filenames")
    if isinstance(test_names, list) and test_names:
        wanted = {str(image_path(folder, n)) for n in test_names}
        held_out = torch.tensor([str(p) in wanted for p in images])
    near = far = None
    if isinstance(meta.get("near"), (int, float)) and isinstance(meta.get("far"), (int, float)):
        near = torch.full((len(frames),), float(meta["near"]), dtype=torch.float64)
        far = torch.full((len(frames),), float(meta["far"]), dtype=torch.float64)
    cams = CameraSet(torch.stack(c2w), col("fx"), col("fy"), col("cx"), col("cy"),
                     col("w").round().long(), col("h").round().long(),
                     torch.stack([col(k) for k in DISTORTION], 1), images,
                     masks if any(m is not None for m in masks) else None, near, far, held_out,
                     layout="transforms.json")
    aabb = meta.get("aabb")
    if aabb is not None:
        if not (isinstance(aabb, list) and len(aabb) == 6 and
                all(isinstance(v, (int, float)) and math.isfinite(v) for v in aabb)):
            raise DataError(f"{path}: 'aabb' must be 6 finite numbers (x0, y0, z0, x1, y1, z1)")
        cams.aabb = [float(v) for v in aabb]
    return cams.check(path)


def write(folder, cams, name="transforms.json", extra=None):
    """The set as `folder/name`, per-frame intrinsics and distortion, paths relative to `folder`."""
    folder = Path(folder)
    frames = []
    for i, image in enumerate(cams.images):
        frame = {"file_path": os.path.relpath(image, folder),
                 "transform_matrix": (cams.c2w[i] @ GL_TO_CV).tolist(),
                 "fl_x": float(cams.fx[i]), "fl_y": float(cams.fy[i]), "cx": float(cams.cx[i]),
                 "cy": float(cams.cy[i]), "w": int(cams.width[i]), "h": int(cams.height[i]),
                 "camera_model": "OPENCV",
                 **{k: float(cams.distortion[i, j]) for j, k in enumerate(DISTORTION)}}
        if cams.masks is not None and cams.masks[i] is not None:
            frame["mask_path"] = os.path.relpath(cams.masks[i], folder)
        frames.append(frame)
    meta = {"frames": frames, **(extra or {})}
    (folder / name).write_text(json.dumps(meta, indent=1))
