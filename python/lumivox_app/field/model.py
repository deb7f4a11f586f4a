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


def save_checkpoint(path, field, occupancy, config, step, views=None, extra=None):
    """Everything rendering needs: the configuration, the weights, the
    occupancy grid (grid field), and the step; `views` (checkpoint_views)
    the training data's cameras and held-out references, for the viewer;
    `extra`: more keys (e.g. `refined_poses`, the training cameras'
    corrected camera-to-world matrices of --refine-poses)."""
    ckpt = {"config": config, "step": step, "state_dict": field.state_dict(),
            "occupancy": occupancy.state_dict() if occupancy is not None else None,
            **(extra or {})}
    if views is not None:
        ckpt["views"] = views
    torch.save(ckpt, path)


def checkpoint_views(train, test, data=None):
    """What the viewer shows of the data a field was trained on: the
    cameras (camera-to-world [V, 4, 4] float64, x right, y down, z
    forward), their intrinsics and image size, the held-out views' images
    (uint8 [T, H, W, 3], as the trainer scored them up to 1/510), and
    `data`, the data's location as given to the trainer (or None)."""
    images = test["images"]
    return {"data": None if data is None else str(data),
            "intrinsics": torch.as_tensor(train["intrinsics"], dtype=torch.float64),
            "height": int(images.shape[1]), "width": int(images.shape[2]),
            "train_poses": torch.as_tensor(train["poses"], dtype=torch.float64),
            "test_poses": torch.as_tensor(test["poses"], dtype=torch.float64),
            "test_images": (images.float().clamp(0, 1) * 255 + 0.5).to(torch.uint8)}


def load_views(path):
    """The `views` a checkpoint carries (checkpoint_views), or None for a
    checkpoint written without them."""
    return torch.load(path, map_location="cpu", weights_only=True).get("views")


class CheckpointError(ValueError):
    """A file that is not a checkpoint lumivox-train wrote, or one whose parts
    disagree: the message is one line naming the file and what is wrong."""


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def expected_shapes(config):
    """The shape of every tensor in the state_dict of the field `config`
    describes, from the configuration alone (nothing allocated), or a
    string saying which setting is unusable."""
    kind = config.get("model")
    if kind == "grid":
        g = config.get("grid")
        if not isinstance(g, dict):
            return "its config has no 'grid' settings"
        names = ("levels", "features", "log2_table", "hidden", "geometry_features")
        bad = [n for n in names if not _is_int(g.get(n)) or g.get(n) < 1]
        if bad:
            return f"its grid config needs positive ints for {', '.join(bad)}"
        if g["log2_table"] > 31:
            return f"its grid config has log2_table = {g['log2_table']}, above 31"
        L, F, h, geo = g["levels"], g["features"], g["hidden"], g["geometry_features"]
        dim = g.get("appearance", 0)
        if not _is_int(dim) or dim < 0:
            return f"its grid config needs a non-negative int appearance, got {dim!r}"
        k = geo + grid.SH_DEGREE ** 2 + dim
        shapes = {"table": (L, 2 ** g["log2_table"], F),
                  "density_layers.0": (L * F, h), "density_layers.1": (h, 1 + geo),
                  "colour_layers.0": (k, h), "colour_layers.1": (h, h), "colour_layers.2": (h, 3)}
        if dim:
            views = g.get("appearance_views")
            if not _is_int(views) or views < 1:
                return "its grid config needs a positive int appearance_views"
            shapes["appearance"] = (views, dim)
        return shapes
    if kind == "dense":
        engine = config.get("engine")
        if engine not in nerf.ENGINES:
            return f"its config names engine {engine!r}, not one of {', '.join(nerf.ENGINES)}"
        names = ("frequencies", "hidden", "layers")
        bad = [n for n in names if not _is_int(config.get(n)) or config.get(n) < 1]
        if bad:
            return f"its dense config needs positive ints for {', '.join(bad)}"
        sizes = [6 * config["frequencies"] + 6] + [config["hidden"]] * config["layers"] + [4]
        pairs = list(zip(sizes[:-1], sizes[1:]))
        if engine == "lumivox":
            return {f"layers.{j}": (k + 1, n) for j, (k, n) in enumerate(pairs)}
        shapes = {}
        for j, (k, n) in enumerate(pairs):  # nn.Sequential of Linear, ReLU, Linear, ...
            shapes[f"net.{2 * j}.weight"], shapes[f"net.{2 * j}.bias"] = (n, k), (n,)
        return shapes
    return f"its config names model {kind!r}, neither 'grid' nor 'dense'"


def _check_occupancy(state, config):
    """What is wrong with a grid checkpoint's occupancy state, or None."""
    if not isinstance(state, dict):
        return "it holds no occupancy grid"
    r = config["grid"].get("occupancy_resolution")
    if not _is_int(r) or r < 1:
        return "its grid config needs a positive int occupancy_resolution"
    grids = (r, r, r)
    if config["grid"].get("scene", "object") == "unbounded":
        cascades = config["grid"].get("cascades")
        if not _is_int(cascades) or not 1 <= cascades <= 16:
            return "its unbounded grid config needs an int cascades in 1 ... 16"
        grids = (cascades, r, r, r)
    for key, dtype, shape in (("density", torch.float32, grids),
                              ("occupancy", torch.bool, grids), ("aabb", torch.float32, (6,)),
                              ("generator", torch.uint8, None)):
        t = state.get(key)
        if not isinstance(t, torch.Tensor) or t.dtype != dtype or \
                (shape is not None and tuple(t.shape) != shape):
            want = f"{dtype} tensor" + (f" of shape {list(shape)}" if shape else "")
            got = f"shape {list(t.shape)} {t.dtype}" if isinstance(t, torch.Tensor) else \
                type(t).__name__
            return f"its occupancy {key} should be a {want}, got {got}"
    return None


def load_checkpoint(path):
    """(model, occupancy, config) from a checkpoint written by lumivox-train.

    Raises CheckpointError, one line naming the file, for a file that is
    missing, empty, truncated or not a checkpoint (a plain state_dict, say),
    and for a checkpoint whose configuration disagrees with the tensors it
    holds; these are checked before the model is built, so a configuration
    asking for a huge model costs nothing.  Only tensors and plain data are
    unpickled (weights_only): a file that would run code is refused."""
    def fail(reason):
        raise CheckpointError(f"{path}: {reason}")

    try:
        ckpt = torch.load(path, map_location="cpu", weights_only=True)
    except FileNotFoundError:
        fail("no such file")
    except IsADirectoryError:
        fail("is a directory, not a checkpoint file")
    except Exception as e:  # noqa: BLE001: torch.load fails in many ways on a bad file
        text = str(e).strip()
        if "weights only load failed" in text.lower() and "GLOBAL" in text:
            # A name the file asks to import: loading it would run code.
            fail("refused: it holds objects other than tensors and plain data, which loading "
                 "would have to run code for")
        first = text.splitlines()[0] if text else type(e).__name__
        if "weights only load failed" in first.lower():
            first = "not a torch.save file of tensors and plain data"
        fail(f"not a readable checkpoint (empty, truncated or another format): {first}")
    if not isinstance(ckpt, dict) or not {"config", "state_dict"} <= set(ckpt):
        keys = list(ckpt)[:4] if isinstance(ckpt, dict) else None
        fail("not a lumivox-train checkpoint: it has no 'config' and 'state_dict'"
             + (f" (its first keys: {keys}; a plain state_dict?)" if keys else ""))
    config, state = ckpt["config"], ckpt["state_dict"]
    if not isinstance(config, dict) or not isinstance(state, dict):
        fail("its 'config' and 'state_dict' must be dicts")
    if not _is_int(ckpt.get("step")):
        fail(f"its 'step' must be an int, got {ckpt.get('step')!r}")
    shapes = expected_shapes(config)
    if isinstance(shapes, str):
        fail(shapes)
    if set(state) != set(shapes):
        missing, extra = sorted(set(shapes) - set(state)), sorted(set(state) - set(shapes))
        fail(f"its weights do not fit the {config['model']} model its config describes"
             + (f"; missing {', '.join(missing[:4])}" if missing else "")
             + (f"; unexpected {', '.join(extra[:4])}" if extra else ""))
    for key, shape in shapes.items():
        t = state[key]
        if not isinstance(t, torch.Tensor) or t.dtype != torch.float32 or tuple(t.shape) != shape:
            got = f"shape {list(t.shape)} {t.dtype}" if isinstance(t, torch.Tensor) else \
                type(t).__name__
            fail(f"its config asks for {key} of shape {list(shape)} (float32), the file holds "
                 f"{got}")
    if config["model"] == "grid":
        problem = _check_occupancy(ckpt.get("occupancy"), config)
        if problem:
            fail(problem)
    try:
        field = make_field(config)
        field.load_state_dict(state)
        field.eval()
        occupancy = None
        if config["model"] == "grid":
            occupancy = grid.occupancy_grid(config["grid"])
            occupancy.load_state_dict(ckpt["occupancy"])
    except (KeyError, TypeError, ValueError, RuntimeError) as e:
        first = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        fail(f"its config cannot be used: {first}")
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


def render_rays(model, occupancy, origins, directions, engine="lumivox", threshold=None):
    """Colours [P, 3] of world rays through a loaded model; `threshold`: the
    grid field's transmittance behind which samples are dropped (None:
    grid.TERMINATE_BELOW, as in training; the pixel-footprint and dense
    fields keep their own)."""
    config = model.run_config
    near, far = config["near"], config["far"]
    if config["model"] == "grid":
        if config["grid"].get("footprint_angle"):  # trained with pixel footprints
            from lumivox_app.field import footprint

            return footprint.render(model, grid.make_ops(engine), occupancy, origins, directions,
                                    near, far)
        return grid.render(model, grid.make_ops(engine), occupancy, origins, directions, near, far,
                           threshold=grid.TERMINATE_BELOW if threshold is None else threshold)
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
