"""`poses_bounds.npy` beside `images/`: one row of 17 numbers per image (the
images sorted by name), a 3 x 5 matrix [down, right, backward, centre, (h, w, focal)]
row by row, then the image's near and far depth bounds.  Smaller copies in
`images_N/` and masks in `masks/` (same file names, any image extension) are used when present."""
from pathlib import Path

import numpy as np
import torch

from lumivox_app.data.cameras import CameraSet, DataError
from lumivox_app.data.images import IMAGE_SUFFIXES


def image_files(folder):
    return sorted(p for p in Path(folder).iterdir()
                  if p.suffix.lower() in IMAGE_SUFFIXES and not p.name.startswith("."))


def find_masks(folder, images):
    """`folder/masks/<image name>` (or the same stem with another extension) for each image."""
    masks = Path(folder) / "masks"
    if not masks.is_dir():
        return None
    found = []
    for image in images:
        hits = [masks / image.name] + [masks / (image.stem + s) for s in (".png", ".jpg")] \
            + [masks / (image.name + ".png")]
        hit = next((h for h in hits if h.exists()), None)
        if hit is None:
            raise DataError(f"{masks}: no mask for {image.name}")
        found.append(hit)
    return found


def read(folder):
    folder = Path(folder)
    path = folder / "poses_bounds.npy"
    try:
        data = np.load(path, allow_pickle=False)
    except (ValueError, OSError, EOFError) as e:
        raise DataError(f"{path}: not a readable .npy array ({e})") from None
    if data.ndim != 2 or data.shape[1] != 17:
        raise DataError(f"{path}: expected an array of shape [N, 17], got {list(data.shape)}")
    if not np.isfinite(data).all():
        raise DataError(f"{path}: row {int(np.nonzero(~np.isfinite(data).all(1))[0][0])} has a "
                        f"non-finite number")
    images = image_files(folder / "images") if (folder / "images").is_dir() else []
    if len(images) != len(data):
        raise DataError(f"{path}: {len(data)} poses but {len(images)} images in {folder / 'images'}")
    data = torch.from_numpy(data.astype(np.float64))
    m = data[:, :15].reshape(-1, 3, 5)
    c2w = torch.eye(4, dtype=torch.float64).repeat(len(data), 1, 1)
    c2w[:, :3, 0] = m[:, :, 1]      # right
    c2w[:, :3, 1] = m[:, :, 0]      # down
    c2w[:, :3, 2] = -m[:, :, 2]     # forward
    c2w[:, :3, 3] = m[:, :, 3]
    h, w, f = m[:, 0, 4], m[:, 1, 4], m[:, 2, 4]
    if bool((f <= 0).any() or (h < 1).any() or (w < 1).any()):
        raise DataError(f"{path}: height, width and focal must be positive")
    near, far = data[:, 15], data[:, 16]
    if bool((near <= 0).any() or (far <= near).any()):
        raise DataError(f"{path}: bounds must satisfy 0 < near < far")
    cams = CameraSet(c2w, f.clone(), f.clone(), w / 2, h / 2, w.round().long(), h.round().long(),
                     torch.zeros(len(data), 5, dtype=torch.float64), images,
                     find_masks(folder, images), near.clone(), far.clone(), layout="poses_bounds.npy")
    return cams.check(path)


def smaller_copies(folder, cams, downscale):
    """With `images_N/` present for the asked downscale, the set reading those
    files (its cameras scaled to their size), else None."""
    small = Path(folder) / f"images_{downscale}"
    if downscale <= 1 or not small.is_dir():
        return None
    files = image_files(small)
    if len(files) != len(cams):
        raise DataError(f"{small}: {len(files)} images, but {len(cams)} in images/")
    from lumivox_app.data.images import image_size

    w, h = image_size(files[0])
    scaled = cams.scaled(w / float(cams.width[0]), h / float(cams.height[0]))
    scaled.images = files
    return scaled
