"""Training views from whatever a capture folder holds, chosen by its files:

- `transforms_train.json` (+ `transforms_test.json`): the synthetic layout, read
  as it always was (lumivox_app.data.views.load_transforms), not normalised;
- `transforms.json`: capture tools' layout (transforms_json.py);
- `poses_bounds.npy` + `images/`: llff.py;
- a COLMAP model in `sparse/0/` or `sparse/` + `images/`: colmap.py;
- photos alone (in the folder or its `images/`): structure from motion
  (sfm.py) writes a transforms.json, read as above.

Every capture layout becomes a CameraSet (cameras.py), normalised into the
training frame; the loaded images are cached in one file so that a second run
starts in seconds."""
import os
from pathlib import Path

import torch

from lumivox_app.data import cameras as camset
from lumivox_app.data import colmap, images as imageio_, llff, transforms_json
from lumivox_app.data.cameras import DataError

HOLD_EVERY = 8  # held-out views when the layout has no split: every 8th image


def cache_folder():
    from lumivox_app.data import scene_detail

    return scene_detail.CACHE / "captures"


def photos_in(folder):
    folder = Path(folder)
    for f in (folder / "images", folder):
        if f.is_dir():
            found = llff.image_files(f)
            if found:
                return found
    return []


def detect(folder):
    """The layout of `folder`: synthetic, transforms, poses_bounds, colmap or photos."""
    folder = Path(folder)
    if not folder.is_dir():
        raise DataError(f"{folder}: not a folder")
    if (folder / "transforms_train.json").exists():
        return "synthetic"
    if (folder / "transforms.json").exists():
        return "transforms"
    if (folder / "poses_bounds.npy").exists():
        return "poses_bounds"
    if colmap.model_folder(folder) is not None:
        return "colmap"
    if photos_in(folder):
        return "photos"
    raise DataError(f"{folder}: no capture found (transforms_train.json, transforms.json, "
                    f"poses_bounds.npy, sparse/0/ or photos)")


def read_cameras(folder, downscale=1, log=print, threads=1):
    """The folder's CameraSet and the downscale still to apply on load
    (1 where the layout's own `images_N/` already has that size)."""
    layout = detect(folder)
    if layout == "photos":
        from lumivox_app.data import sfm

        sfm.run(folder, photos_in(folder), log=log, threads=threads)
        layout = "transforms"
    if layout == "transforms":
        return transforms_json.read(folder), downscale
    if layout == "poses_bounds":
        cams = llff.read(folder)
        small = llff.smaller_copies(folder, cams, downscale)
        if small is not None:
            log(f"reading {folder}/images_{downscale}/")
            return small, 1
        return cams, downscale
    if layout == "colmap":
        return colmap.read(folder), downscale
    raise DataError(f"{folder}: the synthetic layout is read by views.load_transforms")


def split(cams, log=print):
    """Held-out mask: the layout's own split, else every 8th image."""
    if cams.held_out is not None and bool(cams.held_out.any()) and not bool(cams.held_out.all()):
        log(f"held-out views: the file's own split ({int(cams.held_out.sum())} of {len(cams)})")
        return cams.held_out
    held = torch.arange(len(cams)) % HOLD_EVERY == 0
    log(f"held-out views: every {HOLD_EVERY}th image ({int(held.sum())} of {len(cams)}), "
        f"the layout has no split of its own")
    return held


def load_images_cached(cams, downscale, background, cache=True, log=print):
    """load_images, kept in one file in the user's cache keyed by the files
    (names, sizes, times), the cameras and the options."""
    if not cache:
        return imageio_.load_images(cams, downscale, background)
    path = cache_folder() / f"{imageio_.cache_key(cams, downscale, background)}.pt"
    if path.exists():
        try:
            out = torch.load(path, weights_only=True)
            log(f"images from the cache {path}")
            return out
        except Exception:  # a damaged cache file is remade
            pass
    out = imageio_.load_images(cams, downscale, background)
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(f".tmp{os.getpid()}")
    torch.save(out, tmp)
    os.replace(tmp, path)
    return out


def views_of(cams, images, near, far, background):
    """A views dict as the trainer takes it, with its rays computed here (they
    may be bent by distortion, so one pinhole K cannot give them)."""
    origins, directions = [], []
    for i in range(len(cams)):
        o, d = cams.rays(i)
        origins.append(o.float())
        directions.append(d.float())
    k = torch.tensor([[float(cams.fx.mean()), 0.0, float(cams.cx.mean()) - 0.5],
                      [0.0, float(cams.fy.mean()), float(cams.cy.mean()) - 0.5], [0.0, 0.0, 1.0]])
    return {"images": images, "intrinsics": k, "poses": cams.c2w.clone(), "near": near, "far": far,
            "white_background": background == (1.0, 1.0, 1.0), "background": list(background),
            "aabb": [-1.0, -1.0, -1.0, 1.0, 1.0, 1.0], "synthetic": False,
            "masked": cams.masks is not None and any(m is not None for m in cams.masks),
            "rays": (torch.cat(origins), torch.cat(directions), images.reshape(-1, 3))}


def load(folder, downscale=1, background=(0.0, 0.0, 0.0), near=None, far=None, log=print,
         cache=True, threads=1):
    """Training and held-out views of a capture folder (not the synthetic
    layout), normalised into the training frame; the normalisation is in
    both dicts' `normalisation`."""
    folder = Path(folder)
    cams, left = read_cameras(folder, downscale, log, threads)
    log(f"{folder}: {cams.layout}, {len(cams)} images")
    if left > 1:
        if bool(((cams.width < left) | (cams.height < left)).any()):
            raise DataError(f"{folder}: --downscale {left} leaves no pixels")
    images = load_images_cached(cams, left, tuple(float(c) for c in background), cache, log)
    cams = cams.scaled((cams.width // left).double() / cams.width.double(),
                       (cams.height // left).double() / cams.height.double()) if left > 1 else cams
    transform, auto_near, auto_far = camset.normalisation(cams)
    if cams.aabb is not None:  # the file places its scene in a box of its own: keep its frame
        transform = torch.eye(4, dtype=torch.float64)
        log(f"keeping the file's frame and its aabb {cams.aabb}")
        box = torch.tensor(cams.aabb, dtype=torch.float64).reshape(2, 3)
        d = (cams.c2w[:, :3, 3] - box.mean(0)).norm(dim=1)
        r = float((box[1] - box[0]).norm()) / 2
        auto_near, auto_far = max(1e-3, float(d.min()) - r), float(d.max()) + r
        if cams.near is not None:
            auto_near, auto_far = float(cams.near.min()), float(cams.far.max())
    cams = camset.apply(cams, transform)
    near = auto_near if near is None else near
    far = auto_far if far is None else far
    held = split(cams, log)
    normal = {"transform": transform.tolist(), "scale": float(transform[:3, :3].det()) ** (1 / 3),
              "layout": cams.layout, "folder": str(folder.resolve())}
    out = []
    for keep in (~held, held):
        v = views_of(cams.subset(keep), images[keep], float(near), float(far), tuple(background))
        v["normalisation"] = normal
        if cams.aabb is not None:
            v["aabb"] = list(cams.aabb)
        out.append(v)
    return out[0], out[1]
