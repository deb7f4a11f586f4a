"""A COLMAP sparse model (`sparse/0/` or `sparse/`, binary `.bin` or text
`.txt`) beside `images/`.  Camera models SIMPLE_PINHOLE, PINHOLE,
SIMPLE_RADIAL, RADIAL and OPENCV; COLMAP's poses are world-to-camera with
camera axes x right, y down, z forward, and its pixel centres at +0.5, as the
camera set's."""
import struct
from pathlib import Path

import torch

from lumivox_app.data.cameras import CameraSet, DataError

# model id: (name, number of parameters)
MODELS = {0: ("SIMPLE_PINHOLE", 3), 1: ("PINHOLE", 4), 2: ("SIMPLE_RADIAL", 4), 3: ("RADIAL", 5),
          4: ("OPENCV", 8)}
ALL_MODELS = {5: "OPENCV_FISHEYE", 6: "FULL_OPENCV", 7: "FOV", 8: "SIMPLE_RADIAL_FISHEYE",
              9: "RADIAL_FISHEYE", 10: "THIN_PRISM_FISHEYE", 11: "RAD_TAN_THIN_PRISM_FISHEYE"}
BY_NAME = {name: (i, n) for i, (name, n) in MODELS.items()}


def model_folder(folder):
    """The folder holding the model, or None."""
    for sub in ("sparse/0", "sparse", "colmap/sparse/0"):
        f = Path(folder) / sub
        if (f / "cameras.bin").exists() or (f / "cameras.txt").exists():
            return f
    return None


def intrinsics(model, params, where):
    """fx, fy, cx, cy and k1, k2, k3, p1, p2 of a camera."""
    if model == "SIMPLE_PINHOLE":
        f, cx, cy = params
        return (f, f, cx, cy), (0, 0, 0, 0, 0)
    if model == "PINHOLE":
        return tuple(params), (0, 0, 0, 0, 0)
    if model == "SIMPLE_RADIAL":
        f, cx, cy, k = params
        return (f, f, cx, cy), (k, 0, 0, 0, 0)
    if model == "RADIAL":
        f, cx, cy, k1, k2 = params
        return (f, f, cx, cy), (k1, k2, 0, 0, 0)
    if model == "OPENCV":
        fx, fy, cx, cy, k1, k2, p1, p2 = params
        return (fx, fy, cx, cy), (k1, k2, 0, p1, p2)
    raise DataError(f"{where}: camera model {model} is not supported "
                    f"(supported: {', '.join(BY_NAME)})")


class _Reader:
    """Little-endian fields from a binary file; a short read names the file."""

    def __init__(self, path):
        self.path, self.data, self.at = path, Path(path).read_bytes(), 0

    def take(self, fmt):
        size = struct.calcsize("<" + fmt)
        if self.at + size > len(self.data):
            raise DataError(f"{self.path}: truncated at byte {self.at} of {len(self.data)}")
        out = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += size
        return out

    def name(self):
        end = self.data.find(b"\0", self.at)
        if end < 0:
            raise DataError(f"{self.path}: truncated inside an image name")
        out = self.data[self.at:end].decode("utf-8", "replace")
        self.at = end + 1
        return out

    def skip(self, size):
        if self.at + size > len(self.data):
            raise DataError(f"{self.path}: truncated at byte {self.at} of {len(self.data)}")
        self.at += size


def read_binary(folder):
    cameras, images, points = {}, [], []
    r = _Reader(folder / "cameras.bin")
    for _ in range(r.take("Q")[0]):
        cam_id, model_id, w, h = r.take("iiQQ")
        if model_id not in MODELS:
            name = ALL_MODELS.get(model_id, f"id {model_id}")
            raise DataError(f"{r.path}: camera {cam_id} has model {name}, not supported "
                            f"(supported: {', '.join(BY_NAME)})")
        name, n = MODELS[model_id]
        cameras[cam_id] = (name, w, h, r.take("d" * n))
    r = _Reader(folder / "images.bin")
    for _ in range(r.take("Q")[0]):
        image_id, *qt, cam_id = r.take("idddddddi")
        name = r.name()
        r.skip(24 * r.take("Q")[0])
        images.append((image_id, qt, cam_id, name))
    if (folder / "points3D.bin").exists():
        r = _Reader(folder / "points3D.bin")
        for _ in range(r.take("Q")[0]):
            _, x, y, z = r.take("Qddd")
            r.skip(3 + 8)
            r.skip(8 * r.take("Q")[0])
            points.append((x, y, z))
    return cameras, images, points


def _lines(path):
    try:
        text = path.read_text()
    except UnicodeDecodeError:
        raise DataError(f"{path}: not a text file") from None
    return [(i + 1, line.strip()) for i, line in enumerate(text.splitlines())
            if not line.lstrip().startswith("#")]


def read_text(folder):
    cameras, images, points = {}, [], []
    path = folder / "cameras.txt"
    for number, line in _lines(path):
        if not line:
            continue
        f = line.split()
        try:
            cam_id, model, w, h = int(f[0]), f[1], int(f[2]), int(f[3])
            params = tuple(float(v) for v in f[4:])
        except (ValueError, IndexError):
            raise DataError(f"{path}: line {number} is not 'ID MODEL WIDTH HEIGHT PARAMS...'") from None
        if model not in BY_NAME:
            raise DataError(f"{path}: camera {cam_id} has model {model}, not supported "
                            f"(supported: {', '.join(BY_NAME)})")
        if len(params) != BY_NAME[model][1]:
            raise DataError(f"{path}: line {number}: {model} takes {BY_NAME[model][1]} parameters, "
                            f"got {len(params)}")
        cameras[cam_id] = (model, w, h, params)
    path = folder / "images.txt"
    lines = _lines(path)
    # Two lines per image: the pose, then its 2-D points (possibly an empty line).
    for k in range(0, len(lines), 2):
        number, line = lines[k]
        if not line and k + 1 >= len(lines):
            break
        f = line.split()
        try:
            image_id, qt, cam_id, name = int(f[0]), [float(v) for v in f[1:8]], int(f[8]), " ".join(f[9:])
        except (ValueError, IndexError):
            raise DataError(f"{path}: line {number} is not 'ID QW QX QY QZ TX TY TZ CAMERA_ID NAME'") from None
        images.append((image_id, qt, cam_id, name))
    path = folder / "points3D.txt"
    if path.exists():
        for number, line in _lines(path):
            if line:
                try:
                    points.append(tuple(float(v) for v in line.split()[1:4]))
                except ValueError:
                    raise DataError(f"{path}: line {number} is not a point") from None
    return cameras, images, points


def quaternion_matrix(qw, qx, qy, qz):
    q = torch.tensor([qw, qx, qy, qz], dtype=torch.float64)
    w, x, y, z = (q / q.norm()).tolist()
    return torch.tensor([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                         [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                         [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]],
                        dtype=torch.float64)


def read(folder, images_folder=None):
    folder = Path(folder)
    model = model_folder(folder)
    if model is None:
        raise DataError(f"{folder}: no COLMAP model (sparse/0/ or sparse/ with cameras.bin or cameras.txt)")
    binary = (model / "cameras.bin").exists()
    for f in ("cameras", "images"):
        if not (model / f"{f}.{'bin' if binary else 'txt'}").exists():
            raise DataError(f"{model}: {f}.{'bin' if binary else 'txt'} missing")
    cameras, entries, points = read_binary(model) if binary else read_text(model)
    images_folder = Path(images_folder) if images_folder else folder / "images"
    entries.sort(key=lambda e: e[3])
    c2w, k, dist, sizes, files = [], [], [], [], []
    for image_id, qt, cam_id, name in entries:
        where = model / f"images.{'bin' if binary else 'txt'}"
        if cam_id not in cameras:
            raise DataError(f"{where}: image {name} refers to camera {cam_id}, which is not in the model")
        if not all(map(lambda v: v == v and abs(v) != float("inf"), qt)):
            raise DataError(f"{where}: image {name} has a non-finite pose")
        rot = quaternion_matrix(*qt[:4])
        t = torch.tensor(qt[4:], dtype=torch.float64)
        m = torch.eye(4, dtype=torch.float64)
        m[:3, :3] = rot.T
        m[:3, 3] = -rot.T @ t
        cam_model, w, h, params = cameras[cam_id]
        (fx, fy, cx, cy), d = intrinsics(cam_model, params, where)
        path = images_folder / name
        if not path.exists():
            raise DataError(f"{where}: image {name} not found in {images_folder}")
        c2w.append(m)
        k.append((fx, fy, cx, cy))
        dist.append(d)
        sizes.append((w, h))
        files.append(path)
    if not files:
        raise DataError(f"{model}: the model has no images")
    k = torch.tensor(k, dtype=torch.float64)
    sizes = torch.tensor(sizes, dtype=torch.int64)
    from lumivox_app.data.llff import find_masks

    cams = CameraSet(torch.stack(c2w), k[:, 0], k[:, 1], k[:, 2], k[:, 3], sizes[:, 0], sizes[:, 1],
                     torch.tensor(dist, dtype=torch.float64), files, find_masks(folder, files),
                     points=torch.tensor(points, dtype=torch.float64) if points else None,
                     layout=f"COLMAP {'binary' if binary else 'text'} model {model}")
    return cams.check(model)
