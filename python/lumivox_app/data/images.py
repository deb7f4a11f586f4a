"""Reading photos: any bit depth PIL opens, EXIF orientation honoured,
shrunk on load, masks applied, and the loaded set cached in one file."""
import hashlib
import json
import os
from pathlib import Path

import numpy as np
import torch

from lumivox_app.data.cameras import DataError

_SIXTEEN = ("I;16", "I;16B", "I;16L", "I;16N", "I")
IMAGE_SUFFIXES = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".webp", ".exr", ".gif"}


def _open(path):
    from PIL import Image, UnidentifiedImageError

    try:
        return Image.open(path)
    except FileNotFoundError:
        raise DataError(f"{path}: image not found") from None
    except (UnidentifiedImageError, OSError) as e:
        raise DataError(f"{path}: not a readable image ({e.__class__.__name__})") from None


def image_size(path):
    """(width, height) as the image is shown, EXIF orientation applied."""
    with _open(path) as img:
        w, h = img.size
        turned = img.getexif().get(0x0112, 1) in (5, 6, 7, 8)
    return (h, w) if turned else (w, h)


def read_rgba(path, downscale=1):
    """An image as float32 [H, W, 4] in [0, 1] (alpha 1 where it has none),
    turned upright by its EXIF orientation and, with `downscale` N, shrunk to
    (W // N, H // N) by averaging N x N blocks (what is left of the last
    partial block is dropped, so the pixel grid scales by exactly 1/N).
    16-bit grey images keep their 16 bits (PIL's RGB conversion would clip them)."""
    pixels = read_pixels(path, downscale)
    if pixels.dtype == np.uint8:
        return torch.from_numpy(pixels.astype(np.float32) / np.float32(255.0))
    return torch.from_numpy(pixels)


def read_pixels(path, downscale=1):
    """What read_rgba returns, as uint8 [H, W, 4] numpy where the file has 8 bits."""
    from PIL import Image, ImageOps

    with _open(path) as img:
        try:
            turned = img.getexif().get(0x0112, 1) in (5, 6, 7, 8)
            raw_w, raw_h = img.size
            full_w, full_h = (raw_h, raw_w) if turned else (raw_w, raw_h)
            w, h = full_w // downscale, full_h // downscale
            if downscale > 1 and img.format == "JPEG":  # decode at a reduced size directly
                img.draft("RGB", (raw_w // downscale, raw_h // downscale))
            img = ImageOps.exif_transpose(img)
            if img.mode in _SIXTEEN or img.mode == "F":
                scale = 1.0 if img.mode == "F" else 65535.0
                grey = np.asarray(img, dtype=np.float32) / np.float32(scale)
                if downscale > 1:
                    f = downscale
                    grey = grey[:h * f, :w * f].reshape(h, f, w, f).mean((1, 3), dtype=np.float32)
                out = np.empty(grey.shape + (4,), np.float32)
                out[..., :3] = grey[..., None]
                out[..., 3] = 1.0
                return out
            img = img.convert("RGBA")
            if downscale > 1:
                sx, sy = img.width / full_w, img.height / full_h
                img = img.resize((w, h), Image.BOX, box=(0, 0, w * downscale * sx, h * downscale * sy))
            return np.array(img)
        except (OSError, SyntaxError, ValueError) as e:
            raise DataError(f"{path}: cannot decode the image ({e})") from None


def read_mask(path, size, downscale=1):
    """A mask file as float32 [H, W] in [0, 1] (its alpha if it has one, else
    its grey level); `size` is its image's (width, height) before downscaling
    (the mask may be a whole multiple of it)."""
    w, h = image_size(path)
    # A mask may be kept at the full size of images that were shrunk (images_N/).
    factor = w // size[0] if size[0] and w % size[0] == 0 else 0
    if factor < 1 or (w, h) != (size[0] * factor, size[1] * factor):
        raise DataError(f"{path}: mask is {w}x{h} pixels, its image {size[0]}x{size[1]}")
    rgba = read_rgba(path, downscale * factor)
    alpha = rgba[..., 3]
    return alpha if bool((alpha < 1).any()) else rgba[..., :3].mean(-1)


def load_images(cams, downscale=1, background=(0.0, 0.0, 0.0)):
    """The images of a camera set as float32 [N, H, W, 3], each composited
    over `background` by its mask (or its own alpha).  One array is filled
    image by image, so the peak stays near the set's own size."""
    if not len(cams):
        raise DataError("no images to load")
    out = None
    bg = torch.tensor(background, dtype=torch.float32)
    for i, path in enumerate(cams.images):
        pixels = torch.from_numpy(read_pixels(path, downscale))
        h, w = pixels.shape[:2]
        want = (int(cams.width[i]) // downscale, int(cams.height[i]) // downscale)
        if (w, h) != want:
            raise DataError(f"{path}: image is {w * downscale}x{h * downscale} pixels, its camera "
                            f"{int(cams.width[i])}x{int(cams.height[i])}")
        if out is None:
            out = torch.empty((len(cams), h, w, 3), dtype=torch.float32)
        elif out.shape[1:3] != (h, w):
            raise DataError(f"{path}: {w}x{h} pixels, unlike the {out.shape[2]}x{out.shape[1]} "
                            f"of {cams.images[0].name} (all images of a capture must share a size)")
        # Straight into the set's array, so that no image-sized float temporaries pile up.
        eight = pixels.dtype == torch.uint8
        out[i].copy_(pixels[..., :3])
        alpha = pixels[..., 3].float()
        if eight:
            out[i].div_(255.0)
            alpha.div_(255.0)
        del pixels
        if cams.masks is not None and cams.masks[i] is not None:
            alpha.mul_(read_mask(cams.masks[i], (int(cams.width[i]), int(cams.height[i])), downscale))
        if bool((alpha < 1).any()):
            out[i].mul_(alpha[..., None]).add_((1 - alpha[..., None]) * bg)
    return out


def cache_key(cams, downscale, background):
    """A digest of everything the loaded set depends on: files (with their
    sizes and times), cameras, downscale and background."""
    h = hashlib.sha1()
    files = list(cams.images) + [m for m in (cams.masks or []) if m is not None]
    for p in files:
        st = os.stat(p)
        h.update(f"{Path(p).resolve()}|{st.st_size}|{st.st_mtime_ns}\n".encode())
    for t in (cams.c2w, cams.fx, cams.fy, cams.cx, cams.cy, cams.distortion):
        h.update(t.numpy().tobytes())
    h.update(json.dumps([downscale, list(background), 1]).encode())
    return h.hexdigest()[:20]
