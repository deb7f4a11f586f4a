"""Poses for plain photos: structure from motion with pycolmap (SIFT on the
CPU, exhaustive matching, incremental mapping), one shared camera with radial
distortion.  The reconstruction is kept in `<folder>/colmap/` and the poses
in `<folder>/transforms.json`, which later runs read directly."""
import shutil
import sys
import time
from pathlib import Path

from lumivox_app.data.cameras import DataError

MIN_REGISTERED = 0.5   # below this share of the photos the reconstruction is refused


def run(folder, images, log=print, threads=1, seed=0):
    """Reconstruct the photos `images` (paths in one folder); write and return
    the path of `folder/transforms.json`."""
    try:
        import pycolmap
    except ImportError:
        raise DataError(f"{folder}: photos without poses need pycolmap (pip install pycolmap)") from None
    from lumivox_app.data import colmap, transforms_json

    folder = Path(folder)
    originals = Path(images[0]).parent
    names = [Path(p).name for p in images]
    work = folder / "colmap"
    if work.exists():
        shutil.rmtree(work)
    (work / "sparse").mkdir(parents=True)
    image_dir = _upright(images, work / "upright") or originals
    database = work / "database.db"
    t0 = time.perf_counter()
    log(f"structure from motion on {len(names)} photos in {image_dir} (pycolmap, CPU)")
    extraction = pycolmap.FeatureExtractionOptions()
    extraction.num_threads = threads
    reader = pycolmap.ImageReaderOptions()
    reader.camera_model = "SIMPLE_RADIAL"
    log("  1/3 features...")
    pycolmap.extract_features(database, image_dir, image_names=names,
                              camera_mode=pycolmap.CameraMode.SINGLE, reader_options=reader,
                              extraction_options=extraction, device=pycolmap.Device.cpu)
    log(f"  2/3 matching {len(names) * (len(names) - 1) // 2} pairs...")
    matching = pycolmap.FeatureMatchingOptions()
    matching.num_threads = threads
    pycolmap.match_exhaustive(database, matching_options=matching, device=pycolmap.Device.cpu)
    options = pycolmap.IncrementalPipelineOptions()
    options.num_threads = threads
    options.random_seed = seed
    # Small captures: start from a pair with a smaller baseline than COLMAP's
    # default 16 degrees, and keep models from 3 photos on.
    options.mapper.init_min_tri_angle = 4.0
    options.min_model_size = 3
    progress = _Progress(len(names), "  3/3 registering")
    maps = pycolmap.incremental_mapping(database, image_dir, work / "sparse", options=options,
                                        next_image_callback=progress.step)
    progress.close()
    best = max(maps.values(), key=lambda r: r.num_reg_images(), default=None)
    registered = 0 if best is None else best.num_reg_images()
    if registered < max(3, MIN_REGISTERED * len(names)):
        raise DataError(
            f"{image_dir}: structure from motion registered {registered} of {len(names)} photos; "
            f"it needs more overlap between neighbouring photos (about 60 % or more), more texture "
            f"in view and fewer blurry or over-exposed frames")
    model = work / "sparse" / "0"
    for sub in (work / "sparse").iterdir():  # keep the largest model as sparse/0
        if sub.is_dir() and sub != model:
            shutil.rmtree(sub)
    model.mkdir(exist_ok=True)
    best.write_binary(str(model))
    cams = colmap.read(work, images_folder=image_dir)
    cams.images = [originals / p.name for p in cams.images]  # the loader turns them upright itself
    transforms_json.write(folder, cams, extra={"sfm": {"registered": registered, "photos": len(names),
                                                       "model": str(model.relative_to(folder))}})
    log(f"registered {registered} of {len(names)} photos in {time.perf_counter() - t0:.1f} s; "
        f"wrote {folder / 'transforms.json'} and {model}")
    return folder / "transforms.json"


def _upright(images, folder):
    """Upright copies (EXIF orientation applied) of photos stored turned, so
    that features and cameras are those of the images as the loader reads
    them; None when every photo is stored upright."""
    from PIL import Image, ImageOps

    from lumivox_app.data.images import _open

    turned = []
    for p in images:
        with _open(p) as img:
            turned.append(img.getexif().get(0x0112, 1) != 1)
    if not any(turned):
        return None
    folder.mkdir(parents=True)
    for p in images:
        with Image.open(p) as img:
            ImageOps.exif_transpose(img).save(folder / Path(p).name, quality=95)
    return folder


class _Progress:
    def __init__(self, total, what):
        self.bar, self.count, self.what = None, 0, what
        if sys.stdout.isatty():
            from tqdm import tqdm

            self.bar = tqdm(total=total, desc=what, unit="photo")

    def step(self):
        self.count += 1
        if self.bar is not None:
            self.bar.update(1)

    def close(self):
        if self.bar is not None:
            self.bar.close()
        else:
            print(f"{self.what}: {self.count} photos added to the initial pair", flush=True)
