"""A small capture of the project's own detailed scene, written in every
layout the loaders read: the tests, the benchmark and the documentation's
example use it.  Views are ray-traced exactly (one ray through each pixel's
centre, bent through the camera's distortion), so every layout holds the
same photos of the same cameras."""
import json
import math
from pathlib import Path

import numpy as np
import torch

from lumivox_app.data import scene_detail
from lumivox_app.data.cameras import CameraSet
from lumivox_app.data.transforms_json import GL_TO_CV, write as write_transforms

# k1, k2, k3, p1, p2 of the example's lens: a mild barrel with some tangential error.
DISTORTION = (-0.08, 0.012, 0.0, 0.0015, -0.001)


def cameras(count, size=48, focal=None, distortion=DISTORTION, radius=scene_detail.DISTANCE,
            elevation=(15.0, 50.0), span=360.0, seed=0):
    """`count` cameras on a band of the sphere around the scene (`span`
    degrees of azimuth), looking at its centre (with a little jitter), one shared lens."""
    focal = 1.25 * size if focal is None else focal
    g = torch.Generator().manual_seed(seed)
    c2w = []
    for i in range(count):
        azimuth = math.radians(span) * i / (count if span >= 360 else max(count - 1, 1))
        el = math.radians(elevation[0] + (elevation[1] - elevation[0]) * ((i * 0.618) % 1.0))
        centre = radius * torch.tensor([math.cos(el) * math.cos(azimuth), math.sin(el),
                                        math.cos(el) * math.sin(azimuth)], dtype=torch.float64)
        target = 0.1 * (torch.rand(3, generator=g, dtype=torch.float64) - 0.5)
        c2w.append(scene_detail.pose(centre - target))
        c2w[-1][:3, 3] = centre
    n = count
    full = lambda v: torch.full((n,), float(v), dtype=torch.float64)
    return CameraSet(torch.stack(c2w), full(focal), full(focal), full(size / 2), full(size / 2),
                     torch.full((n,), size), torch.full((n,), size),
                     torch.tensor([distortion] * n, dtype=torch.float64), [None] * n,
                     near=full(scene_detail.NEAR), far=full(scene_detail.FAR))


def render(cams, i, background=None):
    """Straight RGB [H, W, 3] and coverage [H, W] (float64) of camera i;
    `background` (a function of the rays' origins and unit directions) fills the rest."""
    o, d = cams.rays(i)
    colour, cover = scene_detail.shade(o.contiguous(), d.contiguous())
    h, w = int(cams.height[i]), int(cams.width[i])
    if background is not None:
        colour = torch.where(cover[:, None] > 0, colour, background(o, d))
    return colour.reshape(h, w, 3), cover.reshape(h, w).double()


def surround(o, d):
    """A textured floor under the plate and a textured sky, for photos that
    must register without masks (features near the cameras give parallax)."""
    floor_y = float(scene_detail.PLATE_LO[1])
    t = (floor_y - o[:, 1]) / d[:, 1].clamp(max=-1e-9)
    hit = (d[:, 1] < 0) & (t < 40)
    p = o + t.clamp(max=40)[:, None] * d
    n = scene_detail.fbm(3 * p[:, 0], 3 * p[:, 2], seed=11)
    n = ((n - 0.5) * 3 + 0.5).clamp(0, 1)
    floor = torch.stack([0.25 + 0.7 * n, 0.2 + 0.5 * n, 0.15 + 0.3 * n], 1)
    u, v = torch.atan2(d[:, 2], d[:, 0]), torch.asin(d[:, 1].clamp(-1, 1))
    m = ((scene_detail.fbm(24 * u / math.pi, 24 * v / math.pi, seed=7) - 0.5) * 3 + 0.5).clamp(0, 1)
    sky = torch.stack([0.15 + 0.8 * m, 0.2 + 0.6 * m, 0.3 + 0.5 * (1 - m)], 1)
    return torch.where(hit[:, None], floor, sky).clamp(0, 1)


def to_uint8(image):
    return (image.clamp(0, 1) * 255 + 0.5).to(torch.uint8).numpy()


def write_photos(folder, cams, background=surround, masks=False, suffix=".png"):
    """Photos (and optionally masks) in `folder/images` (`folder/masks`); the set, its
    `images` (and `masks`) filled in."""
    from PIL import Image

    folder = Path(folder)
    (folder / "images").mkdir(parents=True, exist_ok=True)
    if masks:
        (folder / "masks").mkdir(exist_ok=True)
    cams.images, cams.masks = [], [] if masks else None
    for i in range(len(cams.c2w)):
        rgb, cover = render(cams, i, background)
        path = folder / "images" / f"view_{i:03d}{suffix}"
        Image.fromarray(to_uint8(rgb)).save(path)
        cams.images.append(path)
        if masks:
            mpath = folder / "masks" / f"view_{i:03d}.png"
            Image.fromarray(to_uint8(cover[..., None].expand(-1, -1, 3))[..., 0]).save(mpath)
            cams.masks.append(mpath)
    return cams


def write_poses_bounds(folder, cams):
    """poses_bounds.npy for pinhole cameras with a centred principal point and fx == fy."""
    rows = []
    for i in range(len(cams.c2w)):
        c2w = cams.c2w[i]
        m = torch.stack([c2w[:3, 1], c2w[:3, 0], -c2w[:3, 2], c2w[:3, 3],
                         torch.tensor([float(cams.height[i]), float(cams.width[i]), float(cams.fx[i])],
                                      dtype=torch.float64)], 1)
        rows.append(torch.cat([m.reshape(-1), torch.tensor([float(cams.near[i]), float(cams.far[i])],
                                                           dtype=torch.float64)]))
    np.save(Path(folder) / "poses_bounds.npy", torch.stack(rows).numpy())


def write_colmap(folder, cams, model="OPENCV", binary=True, points=None):
    """A COLMAP model of the set in `folder/sparse/0` (written by pycolmap)."""
    import pycolmap

    rec = pycolmap.Reconstruction()
    for i in range(len(cams.c2w)):
        fx, fy, cx, cy = (float(t[i]) for t in (cams.fx, cams.fy, cams.cx, cams.cy))
        k1, k2, k3, p1, p2 = cams.distortion[i].tolist()
        params = {"SIMPLE_PINHOLE": [fx, cx, cy], "PINHOLE": [fx, fy, cx, cy],
                  "SIMPLE_RADIAL": [fx, cx, cy, k1], "RADIAL": [fx, cx, cy, k1, k2],
                  "OPENCV": [fx, fy, cx, cy, k1, k2, p1, p2]}[model]
        cam = pycolmap.Camera(model=model, width=int(cams.width[i]), height=int(cams.height[i]),
                              params=params, camera_id=i + 1)
        rec.add_camera_with_trivial_rig(cam)
        w2c = torch.linalg.inv(cams.c2w[i])
        pose = pycolmap.Rigid3d(pycolmap.Rotation3d(w2c[:3, :3].numpy()), w2c[:3, 3].numpy())
        image = pycolmap.Image(name=Path(cams.images[i]).name, camera_id=i + 1, image_id=i + 1)
        rec.add_image_with_trivial_frame(image, pose)
    for p in ([] if points is None else points.tolist()):
        rec.add_point3D(np.array(p), pycolmap.Track(), np.zeros(3, np.uint8))
    out = Path(folder) / "sparse" / "0"
    out.mkdir(parents=True, exist_ok=True)
    (rec.write_binary if binary else rec.write_text)(str(out))
    return out


def write_synthetic(folder, cams, split):
    """transforms_train.json / transforms_test.json in the synthetic layout
    (one pinhole camera; that layout's pixel centres sit at whole coordinates,
    so its cx, cy are half a pixel less)."""
    folder = Path(folder)
    for name, keep in (("train", ~split), ("test", split)):
        frames = [{"file_path": str(Path(cams.images[i]).relative_to(folder).with_suffix("")),
                   "transform_matrix": (cams.c2w[i] @ GL_TO_CV).tolist()}
                  for i in torch.nonzero(keep).flatten().tolist()]
        meta = {"fl_x": float(cams.fx[0]), "fl_y": float(cams.fy[0]), "cx": float(cams.cx[0]) - 0.5,
                "cy": float(cams.cy[0]) - 0.5, "w": int(cams.width[0]), "h": int(cams.height[0]),
                "near": scene_detail.NEAR, "far": scene_detail.FAR, "frames": frames}
        (folder / f"transforms_{name}.json").write_text(json.dumps(meta))


def example(folder, count=8, size=48):
    """The documentation's example: a few distorted photos with masks and a
    transforms.json, in `folder`."""
    cams = write_photos(folder, cameras(count, size), masks=True)
    write_transforms(folder, cams)
    return cams


# ------------------------------------------------- the scene with a background

EXPOSURE_STOPS = 1.0 / 3.0  # photos' exposures spread over +- this many stops


def exposures(count, stops=EXPOSURE_STOPS):
    """Per photo, the exposure in stops, spread evenly over [-stops, stops]
    in a scrambled order (neighbouring cameras differ), float64 [count]."""
    i = torch.arange(count, dtype=torch.float64)
    return stops * (2 * ((i * 0.618034) % 1.0) - 1)


def background_scene(folder, count=16, size=32, stops=EXPOSURE_STOPS, radius=scene_detail.DISTANCE,
                     focal=None):
    """The detailed scene on a large textured ground under a textured sky
    (`surround`), every photo exposed `exposures` stops off (its linear
    colour times 2^stops, then clipped), pinhole cameras, written as
    `folder/images` and a transforms.json (every 8th photo held out by the
    reader).  The stops are in `folder/exposures.json`.  Returns the set."""
    folder = Path(folder)
    cams = cameras(count, size, focal=focal, distortion=(0.0,) * 5, radius=radius)
    gains = 2.0 ** exposures(count, stops)
    from PIL import Image

    (folder / "images").mkdir(parents=True, exist_ok=True)
    cams.images, cams.masks = [], None
    for i in range(count):
        rgb, _ = render(cams, i, surround)
        path = folder / "images" / f"view_{i:03d}.png"
        Image.fromarray(to_uint8(rgb * gains[i])).save(path)
        cams.images.append(path)
    write_transforms(folder, cams)
    (folder / "exposures.json").write_text(json.dumps(exposures(count, stops).tolist()))
    return cams


BACKGROUND_VERSION = 1  # bump when the scene with a background changes: cached folders are remade


def ensure_background(folder=None, count=64, size=96):
    """The benchmarks' larger scene with a background, rendered into the
    user's cache on first use and reused while its settings match."""
    folder = Path(folder or scene_detail.CACHE / f"background_{count}_{size}")
    stamp = folder / "stamp.json"
    want = {"version": BACKGROUND_VERSION, "count": count, "size": size}
    if stamp.exists():
        try:
            if json.loads(stamp.read_text()) == want:
                return folder
        except ValueError:
            pass
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        background_scene(folder, count, size)
    finally:
        torch.set_num_threads(threads)
    stamp.write_text(json.dumps(want))
    return folder
