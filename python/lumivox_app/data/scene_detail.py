"""A detailed scene of the project's own, rendered exactly, for training.

Opaque objects on a ground plate, lit by one directional light with hard
shadows:

- the ground plate, a flat box whose top is a 16 x 16 checkerboard (cells of
  0.125, four to five pixels in the views) with thin dark grid lines;
- a glossy sphere, red with latitude stripes and a Blinn-Phong highlight
  from the light, which moves over the sphere as the camera moves;
- a matte sphere with a longitude/latitude checkerboard;
- a box turned about the vertical axis, its sides covered with a photograph
  (the portrait matplotlib ships as sample data, or a noise texture where
  that file is missing) and its top with a fractal "marble" noise.

Everything is intersected analytically in float64 (PyTorch), nine rays per
pixel on a 3 x 3 grid inside it (anti-aliasing), and written as a folder in
the common transforms.json layout: RGBA PNGs (straight colour, alpha the
pixel's coverage; white beyond the objects, as synthetic scenes are usually
composited), transforms_train.json and transforms_test.json with the
intrinsics (fl_x, fl_y, cx, cy, w, h), near and far, and OpenGL-style
camera-to-world matrices.  Cameras look at the origin from a sphere of
radius 3: the training views spread evenly over the upper half, the
held-out views between them.

`ensure(folder)` makes the folder on first use (a few seconds) and reuses it
while its stamp matches this generator's settings.
"""
import json
import math
import os
from pathlib import Path

import numpy as np
import torch

from lumivox_app.data import scene
from lumivox_app.data import views

VERSION = 1  # bump when the scene or its rendering changes: cached folders are remade
# Rendered once per machine into the user's cache (LUMIVOX_CACHE, else
# XDG_CACHE_HOME/lumivox, else ~/.cache/lumivox), never into the installed package.
CACHE = Path(os.environ.get("LUMIVOX_CACHE")
             or Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "lumivox")
DEFAULT_FOLDER = CACHE / "detail"

SIZE = 100
FOCAL = 125.0          # pixels: the views see about +-1.2 around the origin
DISTANCE = 3.0         # cameras' distance from the origin
NEAR, FAR = 1.0, 5.0
TRAIN_VIEWS, TEST_VIEWS = 80, 8
SUPERSAMPLE = 3        # rays per pixel along each axis

LIGHT = torch.tensor([0.45, 1.0, 0.35], dtype=torch.float64)
LIGHT = LIGHT / LIGHT.norm()
AMBIENT, DIFFUSE = 0.35, 0.65
SPECULAR, SHININESS = 0.7, 30.0

PLATE_LO = torch.tensor([-1.0, -0.62, -1.0], dtype=torch.float64)
PLATE_HI = torch.tensor([1.0, -0.5, 1.0], dtype=torch.float64)
GLOSSY_CENTRE = torch.tensor([0.42, -0.12, 0.35], dtype=torch.float64)
GLOSSY_RADIUS = 0.38
MATTE_CENTRE = torch.tensor([-0.52, -0.22, 0.45], dtype=torch.float64)
MATTE_RADIUS = 0.28
BOX_CENTRE = torch.tensor([-0.2, -0.12, -0.42], dtype=torch.float64)
BOX_HALF = torch.tensor([0.38, 0.38, 0.38], dtype=torch.float64)
BOX_ANGLE = math.radians(28.0)  # about +y


# ----------------------------------------------------------------- textures

def _lattice(ix, iy, seed):
    """A deterministic value in [0, 1) per integer lattice point (integer hash)."""
    h = (ix * 73856093) ^ (iy * 19349663) ^ (seed * 83492791)
    h = (h ^ (h >> 13)) * 1274126177
    h = h ^ (h >> 16)
    return (h & 0xFFFFFF).double() / float(1 << 24)


def value_noise(u, v, seed):
    """Smoothly interpolated lattice noise in [0, 1) at float64 coordinates."""
    iu, iv = torch.floor(u), torch.floor(v)
    fu, fv = u - iu, v - iv
    fu, fv = fu * fu * (3 - 2 * fu), fv * fv * (3 - 2 * fv)
    iu, iv = iu.long(), iv.long()
    a, b = _lattice(iu, iv, seed), _lattice(iu + 1, iv, seed)
    c, d = _lattice(iu, iv + 1, seed), _lattice(iu + 1, iv + 1, seed)
    return (a * (1 - fu) + b * fu) * (1 - fv) + (c * (1 - fu) + d * fu) * fv


def fbm(u, v, seed, octaves=6):
    """Fractal noise: octaves of value noise, each twice the frequency and half the amplitude."""
    total, amplitude, norm = torch.zeros_like(u), 1.0, 0.0
    for k in range(octaves):
        total = total + amplitude * value_noise(u * 2 ** k, v * 2 ** k, seed + k)
        norm += amplitude
        amplitude *= 0.5
    return total / norm


def marble(u, v):
    """A veined stone colour [..., 3] from fractal noise."""
    n = fbm(u * 4, v * 4, 11)
    veins = 0.5 + 0.5 * torch.sin(12.0 * u + 9.0 * n)
    light = torch.tensor([0.93, 0.90, 0.84], dtype=torch.float64)
    dark = torch.tensor([0.30, 0.33, 0.42], dtype=torch.float64)
    t = (veins ** 3)[..., None]
    return light * (1 - t) + dark * t


_PHOTO = None


def photo():
    """The photograph on the box's sides, [H, W, 3] float64 in [0, 1]: the
    portrait in matplotlib's sample data, or coloured fractal noise if it is
    not installed."""
    global _PHOTO
    if _PHOTO is None:
        try:
            from matplotlib import cbook
            from PIL import Image

            with Image.open(cbook.get_sample_data("grace_hopper.jpg")) as img:
                img = img.convert("RGB").resize((256, 256), Image.BILINEAR)
                _PHOTO = torch.from_numpy(np.asarray(img, dtype=np.float64) / 255.0)
        except Exception:  # no sample data: a noise picture of the same kind of detail
            g = torch.linspace(0, 16, 256, dtype=torch.float64)
            u, v = torch.meshgrid(g, g, indexing="xy")
            _PHOTO = torch.stack([fbm(u, v, s) for s in (1, 2, 3)], -1)
    return _PHOTO


def sample_image(image, u, v):
    """Bilinear lookup of `image` at u, v in [0, 1] (u across, v down)."""
    h, w, _ = image.shape
    x = (u.clamp(0, 1) * (w - 1))
    y = (v.clamp(0, 1) * (h - 1))
    x0, y0 = x.floor().long().clamp(0, w - 2), y.floor().long().clamp(0, h - 2)
    fx, fy = (x - x0)[..., None], (y - y0)[..., None]
    top = image[y0, x0] * (1 - fx) + image[y0, x0 + 1] * fx
    bottom = image[y0 + 1, x0] * (1 - fx) + image[y0 + 1, x0 + 1] * fx
    return top * (1 - fy) + bottom * fy


# ------------------------------------------------------------ intersections

def hit_sphere(o, d, centre, radius):
    """Nearest t > 0 of unit-direction rays with a sphere (inf where none)."""
    oc = o - centre
    b = (oc * d).sum(-1)
    c = (oc * oc).sum(-1) - radius * radius
    disc = b * b - c
    root = torch.sqrt(disc.clamp_min(0))
    t0, t1 = -b - root, -b + root
    t = torch.where(t0 > 1e-9, t0, t1)
    return torch.where((disc >= 0) & (t > 1e-9), t, torch.full_like(t, math.inf))


def box_frame(angle):
    """Rotation about +y by `angle` (columns: the box's axes in the world)."""
    c, s = math.cos(angle), math.sin(angle)
    return torch.tensor([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]], dtype=torch.float64)


def hit_box(o, d, centre, half, rotation):
    """Nearest t > 0 with an oriented box, and the hit's axis (0, 1, 2) and side (+-1)."""
    lo = (o - centre) @ rotation   # ray in the box's frame
    ld = d @ rotation
    safe = torch.where(ld.abs() < 1e-300, torch.full_like(ld, 1e-300), ld)
    t1, t2 = (-half - lo) / safe, (half - lo) / safe
    tmin, tmax = torch.minimum(t1, t2), torch.maximum(t1, t2)
    t_enter, axis = tmin.max(-1)
    t_exit = tmax.min(-1).values
    hit = (t_enter <= t_exit) & (t_exit > 1e-9)
    t = torch.where(t_enter > 1e-9, t_enter, t_exit)
    side = -torch.sign(ld.gather(-1, axis[..., None])[..., 0])
    return torch.where(hit, t, torch.full_like(t, math.inf)), axis, side


def _objects():
    plate_centre, plate_half = (PLATE_LO + PLATE_HI) / 2, (PLATE_HI - PLATE_LO) / 2
    return plate_centre, plate_half, box_frame(BOX_ANGLE)


def nearest(o, d):
    """Distance to the nearest surface and which object (0 none, 1 plate,
    2 glossy sphere, 3 matte sphere, 4 box), with the boxes' hit axes and sides."""
    plate_centre, plate_half, rotation = _objects()
    t_plate, ax_plate, side_plate = hit_box(o, d, plate_centre, plate_half, torch.eye(3, dtype=torch.float64))
    t_box, ax_box, side_box = hit_box(o, d, BOX_CENTRE, BOX_HALF, rotation)
    ts = torch.stack([t_plate, hit_sphere(o, d, GLOSSY_CENTRE, GLOSSY_RADIUS),
                      hit_sphere(o, d, MATTE_CENTRE, MATTE_RADIUS), t_box], -1)
    t, which = ts.min(-1)
    which = torch.where(torch.isinf(t), torch.zeros_like(which), which + 1)
    return t, which, (ax_plate, side_plate), (ax_box, side_box)


def shade(o, d):
    """Colour [P, 3] and coverage [P] of unit-direction rays (float64)."""
    t, which, (ax_plate, side_plate), (ax_box, side_box) = nearest(o, d)
    p = o + torch.where(torch.isinf(t), torch.zeros_like(t), t)[:, None] * d
    normal = torch.zeros_like(p)
    albedo = torch.ones_like(p)
    glossy = which == 2

    # Ground plate: checkerboard and grid lines on top, plain sides.
    m = which == 1
    if m.any():
        q = p[m]
        n = torch.zeros_like(q)
        n[torch.arange(q.shape[0]), ax_plate[m]] = side_plate[m]
        u, v = (q[:, 0] + 1) * 8, (q[:, 2] + 1) * 8
        check = ((torch.floor(u) + torch.floor(v)) % 2)[:, None]
        a = torch.tensor([0.92, 0.86, 0.70], dtype=torch.float64) * (1 - check) \
            + torch.tensor([0.12, 0.38, 0.42], dtype=torch.float64) * check
        line = ((u - torch.round(u)).abs() < 0.04) | ((v - torch.round(v)).abs() < 0.04)
        a = torch.where(line[:, None], a * 0.35, a)
        top = n[:, 1] > 0.5
        a = torch.where(top[:, None], a, torch.tensor([0.45, 0.40, 0.36], dtype=torch.float64))
        normal[m], albedo[m] = n, a

    # Glossy sphere: red with latitude stripes.
    if glossy.any():
        n = (p[glossy] - GLOSSY_CENTRE) / GLOSSY_RADIUS
        stripes = (torch.floor((n[:, 1] + 1) * 6) % 2)[:, None]
        a = torch.tensor([0.80, 0.10, 0.12], dtype=torch.float64) * (1 - stripes) \
            + torch.tensor([0.95, 0.75, 0.20], dtype=torch.float64) * stripes
        normal[glossy], albedo[glossy] = n, a

    # Matte sphere: longitude/latitude checkerboard.
    m = which == 3
    if m.any():
        n = (p[m] - MATTE_CENTRE) / MATTE_RADIUS
        lon = torch.atan2(n[:, 2], n[:, 0]) / (2 * math.pi) + 0.5
        lat = torch.acos(n[:, 1].clamp(-1, 1)) / math.pi
        check = ((torch.floor(lon * 16) + torch.floor(lat * 8)) % 2)[:, None]
        a = torch.tensor([0.95, 0.85, 0.25], dtype=torch.float64) * (1 - check) \
            + torch.tensor([0.15, 0.25, 0.75], dtype=torch.float64) * check
        normal[m], albedo[m] = n, a

    # Box: the photograph on its sides, marble on top and bottom.
    m = which == 4
    if m.any():
        _, _, rotation = _objects()
        local = (p[m] - BOX_CENTRE) @ rotation / BOX_HALF     # in [-1, 1]^3
        axis, side = ax_box[m], side_box[m]
        n_local = torch.zeros_like(local)
        n_local[torch.arange(local.shape[0]), axis] = side
        # Side faces: across is the other horizontal axis, down is -y.
        across = torch.where(axis == 0, local[:, 2] * side, -local[:, 0] * side)
        a = sample_image(photo(), (across + 1) / 2, (1 - local[:, 1]) / 2)
        top = axis == 1
        a = torch.where(top[:, None], marble(local[:, 0], local[:, 2]), a)
        normal[m], albedo[m] = n_local @ rotation.T, a

    hit = which > 0
    # Hard shadows: anything between the point and the light.
    lit = torch.zeros_like(t)
    t_shadow, _, _, _ = nearest(p[hit] + 1e-6 * normal[hit], LIGHT.expand(int(hit.sum()), 3))
    lit[hit] = torch.isinf(t_shadow).double()
    lambert = (normal @ LIGHT).clamp_min(0) * lit
    colour = albedo * (AMBIENT + DIFFUSE * lambert)[:, None]
    half = LIGHT - d
    half = half / half.norm(dim=-1, keepdim=True)
    spec = SPECULAR * (normal * half).sum(-1).clamp_min(0) ** SHININESS * lit * (normal @ LIGHT > 0)
    colour = colour + torch.where(glossy, spec, torch.zeros_like(spec))[:, None]
    colour = torch.where(hit[:, None], colour.clamp(0, 1), torch.zeros_like(colour))
    return colour, hit.double()


def inside(points):
    """Whether float64 points [P, 3] lie inside any object."""
    plate_centre, plate_half, rotation = _objects()
    in_plate = ((points - plate_centre).abs() <= plate_half).all(-1)
    in_box = (((points - BOX_CENTRE) @ rotation).abs() <= BOX_HALF).all(-1)
    in_glossy = (points - GLOSSY_CENTRE).norm(dim=-1) <= GLOSSY_RADIUS
    in_matte = (points - MATTE_CENTRE).norm(dim=-1) <= MATTE_RADIUS
    return in_plate | in_box | in_glossy | in_matte


def occupancy(resolution, lo=-1.0, hi=1.0, per_axis=4):
    """The cells of a [R, R, R] grid over the cube [lo, hi]^3 that hold part
    of an object (tested at per_axis^3 points inside each cell): the grid a
    trained occupancy grid approaches."""
    r = resolution
    cells = torch.stack(torch.meshgrid(*[torch.arange(r, dtype=torch.float64)] * 3, indexing="ij"),
                        -1).reshape(-1, 1, 3)
    sub = (torch.arange(per_axis, dtype=torch.float64) + 0.5) / per_axis
    sub = torch.stack(torch.meshgrid(sub, sub, sub, indexing="ij"), -1).reshape(1, -1, 3)
    points = lo + (cells + sub) * (hi - lo) / r
    return inside(points.reshape(-1, 3)).reshape(r ** 3, -1).any(1).reshape(r, r, r)


# ------------------------------------------------------------------ cameras

def camera_positions(count, held_out=False):
    """Camera centres on the upper half of a sphere of radius DISTANCE (a
    Fibonacci spiral from 10 to 70 degrees of elevation); the held-out set is
    turned and shifted to fall between the training cameras."""
    i = torch.arange(count, dtype=torch.float64) + (0.25 if held_out else 0.5)
    lo, hi = math.sin(math.radians(10)), math.sin(math.radians(70))
    y = lo + (hi - lo) * i / count
    ring = torch.sqrt(1 - y * y)
    phi = math.pi * (3 - math.sqrt(5)) * i + (2.0 if held_out else 0.0)
    return DISTANCE * torch.stack([ring * torch.cos(phi), y, ring * torch.sin(phi)], 1)


def pose(centre):
    """4 x 4 camera-to-world matrix (x right, y down, z forward: lumivox's ray
    frame) of a camera at `centre` looking at the origin, world +y up."""
    centre = torch.as_tensor(centre, dtype=torch.float64)
    forward = -centre / centre.norm()
    up = torch.tensor([0.0, 1.0, 0.0], dtype=torch.float64)
    down = -(up - (up @ forward) * forward)
    down = down / down.norm()
    right = torch.linalg.cross(down, forward)
    c2w = torch.eye(4, dtype=torch.float64)
    c2w[:3, :3] = torch.stack([right, down, forward], 1)
    c2w[:3, 3] = centre
    return c2w


def render_view(c2w, size=SIZE, focal=FOCAL, ss=SUPERSAMPLE):
    """RGB (straight colour) [H, W, 3] and alpha [H, W] of one camera, float64."""
    offsets = (torch.arange(ss, dtype=torch.float64) + 0.5) / ss - 0.5
    pix = torch.arange(size, dtype=torch.float64)
    cy = cx = (size - 1) / 2
    row = (pix[:, None] + offsets[None, :]).reshape(-1)     # [size*ss]
    x = (row - cx) / focal
    y = (row - cy) / focal
    yy, xx = torch.meshgrid(y, x, indexing="ij")
    cam = torch.stack([xx, yy, torch.ones_like(xx)], -1).reshape(-1, 3)
    cam = cam / cam.norm(dim=-1, keepdim=True)
    o, d = scene.world_rays(cam, c2w)
    colour, cover = shade(o.contiguous(), d.contiguous())
    colour = colour.reshape(size, ss, size, ss, 3).sum((1, 3))
    cover = cover.reshape(size, ss, size, ss).sum((1, 3))
    alpha = cover / (ss * ss)
    rgb = colour / cover.clamp_min(1)[..., None]   # the mean colour of the covered rays
    return rgb, alpha


def _stamp(size, train, test, supersample):
    return {"generator": "scene_detail", "version": VERSION, "size": size, "train": train,
            "test": test, "supersample": supersample}


def write(folder, size=SIZE, train=TRAIN_VIEWS, test=TEST_VIEWS, supersample=SUPERSAMPLE):
    """Render every view and write the folder (smaller settings make test scenes)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    focal = FOCAL * size / SIZE
    # One thread: these element-wise passes over ~10^5 rays gain little from
    # a second one and lose much when the other core is busy.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        _write_views(folder, size, focal, train, test, supersample)
    finally:
        torch.set_num_threads(threads)


def _write_views(folder, size, focal, train, test, supersample):
    from PIL import Image

    for split, count, held_out in (("train", train, False), ("test", test, True)):
        (folder / split).mkdir(exist_ok=True)
        frames = []
        for k, centre in enumerate(camera_positions(count, held_out)):
            c2w = pose(centre)
            rgb, alpha = render_view(c2w, size, focal, supersample)
            rgba = torch.cat([rgb, alpha[..., None]], -1)
            pixels = (rgba.clamp(0, 1) * 255 + 0.5).to(torch.uint8).numpy()
            name = f"{split}/r_{k:03d}.png"
            Image.fromarray(pixels, "RGBA").save(folder / name)
            frames.append({"file_path": name, "transform_matrix": (c2w @ views.GL_TO_CV).tolist()})
        meta = {"fl_x": focal, "fl_y": focal, "cx": (size - 1) / 2, "cy": (size - 1) / 2,
                "w": size, "h": size, "near": NEAR, "far": FAR, "aabb": [-1.0, -1.0, -1.0, 1.0, 1.0, 1.0],
                "white_background": True, "frames": frames,
                "stamp": _stamp(size, train, test, supersample)}
        (folder / f"transforms_{split}.json").write_text(json.dumps(meta, indent=1))


def ensure(folder=DEFAULT_FOLDER, **settings):
    """The scene's folder, rendered first if missing or made by other
    settings (those of `write`)."""
    folder = Path(folder)
    done = folder / "transforms_test.json"
    kw = {"size": SIZE, "train": TRAIN_VIEWS, "test": TEST_VIEWS, "supersample": SUPERSAMPLE}
    kw.update(settings)
    if done.exists():
        try:
            if json.loads(done.read_text()).get("stamp") == _stamp(**kw):
                return folder
        except ValueError:
            pass
    write(folder, **kw)
    return folder


if __name__ == "__main__":
    import time

    t0 = time.perf_counter()
    print(ensure(), f"{time.perf_counter() - t0:.1f} s")
