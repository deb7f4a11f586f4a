"""Posed views to train on: the analytic scene rendered from cameras on a
sphere, or a folder of images in the common `transforms.json` layout.

A set of views is a dict: `images` [V, H, W, 3] float32 in [0, 1],
`intrinsics` [3, 3] (fx, fy, cx, cy), `poses` [V, 4, 4] float64
camera-to-world matrices with camera axes x right, y down, z forward (the
frame of lumivox's rays), and `near`, `far`.
"""
import math
from pathlib import Path

import numpy as np
import torch

import lumivox
from lumivox_app.data import scene


def camera_rays(intrinsics, height, width, poses):
    """World rays of every pixel of every view, float32: origins and unit
    directions, each [V·H·W, 3], views one after another in row-major pixel order."""
    _, directions_cam = lumivox.generate_rays_cuda(intrinsics, height, width)
    origins, directions = [], []
    for c2w in poses:
        o, d = scene.world_rays(directions_cam, c2w)
        origins.append(o)
        directions.append(d)
    return torch.cat(origins).float(), torch.cat(directions).float()


def render_views(poses, height, width, samples=64):
    """The analytic scene seen from each pose, rendered densely in float64."""
    K = scene.intrinsics(height, width)
    origins, directions = camera_rays(K, height, width, poses)
    image = scene.render_scene(origins.double(), directions.double(), samples)
    return {"images": image.float().reshape(len(poses), height, width, 3), "intrinsics": K,
            "poses": torch.stack(list(poses)), "near": scene.NEAR, "far": scene.FAR}


def synthetic_views(train_count, test_count, height, width, samples=64):
    """Training views from cameras spread evenly over a sphere around the scene,
    and held-out views from positions between them."""
    train = [scene.pose(c) for c in scene.sphere_positions(train_count)]
    test = [scene.pose(c) for c in scene.sphere_positions(test_count, twist=1.0)]
    return render_views(train, height, width, samples), render_views(test, height, width, samples)


# transforms.json poses look down -z with y up (OpenGL); lumivox's rays look
# down +z with y growing with the row, so y and z flip.
GL_TO_CV = torch.diag(torch.tensor([1.0, -1.0, -1.0, 1.0], dtype=torch.float64))


def read_image(path, downscale=1, white_background=False, alpha=False):
    """An image file as [H, W, 3] float32 in [0, 1]; transparent pixels are
    composited on black (premultiplied), or on white with `white_background`.
    16-bit grey images keep their 16 bits.  With `alpha`, (image, its alpha [H, W])."""
    from lumivox_app.data import images

    with images._open(path) as img:
        sixteen = img.mode in images._SIXTEEN or img.mode == "F"
        if not sixteen:
            img = img.convert("RGBA")
            if downscale > 1:
                img = img.reduce(downscale)
            rgba = torch.from_numpy(np.asarray(img, dtype=np.float32) / 255.0)
    if sixteen:
        rgba = images.read_rgba(path, downscale)
    rgb = rgba[..., :3] * rgba[..., 3:]
    rgb = rgb + (1.0 - rgba[..., 3:]) if white_background else rgb
    return (rgb, rgba[..., 3]) if alpha else rgb


def load_transforms(folder, split="transforms.json", downscale=1, near=None, far=None,
                    white_background=None):
    """Views from `folder/split`: intrinsics from `camera_angle_x` (and
    optionally `camera_angle_y`) or from `fl_x`, `fl_y`, `cx`, `cy`; one
    `transform_matrix` (4 x 4 camera-to-world) and `file_path` per frame,
    relative to the folder, `.png` added where the path has no extension.
    The depth range is the file's `near`/`far` if it has them, else that of
    the common synthetic scenes (2 to 6); the background is white if asked,
    or if the file says `"white_background": true`, else black.  A file's
    `aabb` (x0, y0, z0, x1, y1, z1), the box the scene lies in, is passed on,
    and `alphas` [V, H, W], the images' alpha (1 where a file has none)."""
    from lumivox_app.data import transforms_json as tj

    folder = Path(folder)
    meta = tj.read_json(folder / split)
    frames = tj.frame_list(meta, folder / split)
    near = meta.get("near", 2.0) if near is None else near
    far = meta.get("far", 6.0) if far is None else far
    if white_background is None:
        white_background = bool(meta.get("white_background", False))
    images, alphas, poses = [], [], []
    for i, frame in enumerate(frames):
        where = f"{folder / split}: frame {i}"
        if not isinstance(frame, dict) or not isinstance(frame.get("file_path"), str):
            raise tj.DataError(f"{where}: missing 'file_path'")
        where += f" ({frame['file_path']})"
        path = tj.image_path(folder, frame["file_path"])
        if not path.exists():
            raise tj.DataError(f"{where}: image {path} not found")
        poses.append(tj.pose_of(frame, where))
        image, alpha = read_image(path, downscale, white_background, alpha=True)
        images.append(image)
        alphas.append(alpha)
    height, width = images[0].shape[:2]
    if any(img.shape[:2] != (height, width) for img in images):
        raise tj.DataError(f"{folder / split}: images differ in size")
    # Intrinsics are given for the stored image size; scale them to the loaded one.
    full_width = meta.get("w", width * downscale)
    full_height = meta.get("h", height * downscale)
    sx, sy = width / full_width, height / full_height
    if "fl_x" in meta:
        fx = meta["fl_x"]
        fy = meta.get("fl_y", fx)
    elif "camera_angle_x" in meta:
        fx = 0.5 * full_width / math.tan(0.5 * meta["camera_angle_x"])
        fy = 0.5 * full_height / math.tan(0.5 * meta["camera_angle_y"]) \
            if "camera_angle_y" in meta else fx
    else:
        raise tj.DataError(f"{folder / split}: needs camera_angle_x or fl_x")
    cx = meta.get("cx", full_width / 2)
    cy = meta.get("cy", full_height / 2)
    for name, value in (("focal length", fx), ("focal length y", fy), ("cx", cx), ("cy", cy)):
        if not isinstance(value, (int, float)) or not math.isfinite(value) or \
                (name.startswith("focal") and value <= 0):
            raise tj.DataError(f"{folder / split}: {name} must be a finite positive number, got {value!r}")
    K = torch.tensor([[fx * sx, 0.0, cx * sx], [0.0, fy * sy, cy * sy], [0.0, 0.0, 1.0]])
    return {"images": torch.stack(images), "intrinsics": K, "poses": torch.stack(poses),
            "near": float(near), "far": float(far), "white_background": white_background,
            "aabb": meta.get("aabb"), "alphas": torch.stack(alphas)}
