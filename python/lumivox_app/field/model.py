"""A trained radiance field as the other tools use it: checkpoints, and one
image rendered from any camera.

- `load_checkpoint(path) -> (model, occupancy, config)`: the field (a
  grid.GridField or a nerf dense field, ready to render), its occupancy grid
  (None for the dense field) and the configuration it was trained with
  (model kind, engine, near, far, intrinsics, image size, background, the
  scene's up direction and centre, ...);
- `render_image(model, occupancy, c2w, height, width, focal, ...)` -> [H, W, 3]:
  the view of a camera-to-world matrix (x right, y down, z forward);
- `look_at(centre, target, up)`: such a matrix for a camera at `centre`;
- `keep_freed_memory()`: the allocator setting the tools run with.
"""
import ctypes
import ctypes.util
import math

import torch

from lumivox_app.field import grid
from lumivox_app.field import nerf


def keep_freed_memory():
    """Keeps memory the process frees for its next tensors (glibc's malloc).

    By default glibc maps each large block afresh and hands it back to the
    kernel when freed, and trims the heap's free top; a refined viewer frame
    or a training step allocates and frees hundreds of megabytes of
    temporaries, so the next ones start on fresh pages, each zeroed by the
    kernel on first touch: a fifth of a refined frame's CPU time went to
    those page faults.  Here blocks up to 1 GiB come from the heap and its
    free memory stays (plus 256 MiB of slack at its top), so the process
    keeps its peak footprint.  Returns whether the allocator took the
    settings (False where the C library is not glibc)."""
    try:
        mallopt = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6").mallopt
    except (OSError, AttributeError):
        return False
    m_trim_threshold, m_top_pad, m_mmap_threshold = -1, -2, -3
    return all([mallopt(m_mmap_threshold, 1 << 30) == 1,
                mallopt(m_trim_threshold, 2 ** 31 - 1) == 1,
                mallopt(m_top_pad, 256 << 20) == 1])


def make_field(config, seed=0):
    """A new field of the kind and size `config` names."""
    if config["model"] == "grid":
        field = grid.GridField(config["grid"], seed=seed)
    else:
        cls, _ = nerf.ENGINES[config["engine"]]
        field = cls(config["frequencies"], config["hidden"], config["layers"], seed=seed)
    field.run_config = config
    return field


def save_checkpoint(path, field, occupancy, config, step, extra=None):
    """Everything rendering needs: the configuration, the weights, the
    occupancy grid (grid field), and the step; `extra`: more keys (e.g.
    `refined_poses`, the training cameras' corrected camera-to-world
    matrices of --refine-poses)."""
    torch.save({"config": config, "step": step, "state_dict": field.state_dict(),
                "occupancy": occupancy.state_dict() if occupancy is not None else None,
                **(extra or {})}, path)


def load_checkpoint(path):
    """(model, occupancy, config) from a checkpoint written by lumivox-train."""
    ckpt = torch.load(path, map_location="cpu", weights_only=True)
    config = ckpt["config"]
    field = make_field(config)
    field.load_state_dict(ckpt["state_dict"])
    field.eval()
    occupancy = None
    if config["model"] == "grid":
        occupancy = grid.occupancy_grid(config["grid"])
        occupancy.load_state_dict(ckpt["occupancy"])
    config = dict(config, step=ckpt["step"])
    return field, occupancy, config


def look_at(centre, target=(0.0, 0.0, 0.0), up=(0.0, 1.0, 0.0)):
    """4 x 4 camera-to-world matrix (x right, y down, z forward) of a camera at
    `centre` looking at `target`, `up` showing up in the image."""
    centre, target, up = (torch.as_tensor(v, dtype=torch.float64) for v in (centre, target, up))
    forward = target - centre
    forward = forward / forward.norm()
    down = -(up - (up @ forward) * forward)
    if float(down.norm()) < 1e-9:  # looking along `up`: any perpendicular will do
        down = torch.linalg.cross(forward, torch.tensor([1.0, 0.0, 0.0], dtype=torch.float64))
    down = down / down.norm()
    c2w = torch.eye(4, dtype=torch.float64)
    c2w[:3, :3] = torch.stack([torch.linalg.cross(down, forward), down, forward], 1)
    c2w[:3, 3] = centre
    return c2w


def pixel_rays(c2w, height, width, focal, cx=None, cy=None):
    """World rays of every pixel of one camera (pixel centres at integer
    coordinates, principal point at the image centre by default): origins
    and unit directions [H·W, 3] float32."""
    cx = (width - 1) / 2 if cx is None else cx
    cy = (height - 1) / 2 if cy is None else cy
    y, x = torch.meshgrid(torch.arange(height, dtype=torch.float64),
                          torch.arange(width, dtype=torch.float64), indexing="ij")
    cam = torch.stack([(x - cx) / focal, (y - cy) / focal, torch.ones_like(x)], -1).reshape(-1, 3)
    c2w = torch.as_tensor(c2w, dtype=torch.float64)
    d = cam @ c2w[:3, :3].T
    d = d / d.norm(dim=1, keepdim=True)
    return c2w[:3, 3].expand_as(d).float().contiguous(), d.float().contiguous()


def render_rays(model, occupancy, origins, directions, engine="lumivox"):
    """Colours [P, 3] of world rays through a loaded model."""
    config = model.run_config
    near, far = config["near"], config["far"]
    if config["model"] == "grid":
        return grid.render(model, grid.make_ops(engine), occupancy, origins, directions, near, far)
    ops = nerf.ENGINES[config["engine"]][1]
    return nerf.render_image(model, ops, origins, directions, near, far, config["coarse"],
                             config["fine"], background=torch.tensor(config["background"]))


def render_image(model, occupancy, c2w, height, width, focal, engine="lumivox"):
    """The [H, W, 3] view of a camera-to-world matrix (x right, y down, z
    forward) with a focal length in pixels and the principal point at the
    image centre."""
    origins, directions = pixel_rays(c2w, height, width, focal)
    return render_rays(model, occupancy, origins, directions, engine).reshape(height, width, 3)


def orbit(config, frames):
    """Camera-to-world matrices of a circle around the scene's up axis at
    the training cameras' mean distance and elevation."""
    up = torch.tensor(config["up"], dtype=torch.float64)
    centre = torch.tensor(config["centre"], dtype=torch.float64)
    radius, height = config["orbit_radius"], config["orbit_height"]
    a = torch.linalg.cross(up, torch.tensor([1.0, 0.0, 0.0], dtype=torch.float64))
    if float(a.norm()) < 1e-6:
        a = torch.linalg.cross(up, torch.tensor([0.0, 0.0, 1.0], dtype=torch.float64))
    a = a / a.norm()
    b = torch.linalg.cross(up, a)
    poses = []
    for k in range(frames):
        phi = 2 * math.pi * k / frames
        eye = centre + height * up + radius * (math.cos(phi) * a + math.sin(phi) * b)
        poses.append(look_at(eye, centre, up))
    return poses
