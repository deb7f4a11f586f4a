"""Optional parts of the grid field's training recipe, each behind a flag of
lumivox-train and off by default (without them a run trains exactly as
before):

- `--random-background`: each training ray composites on its own uniform
  random colour, and its target pixel is composited on the same colour
  (needs images with alpha); held-out views keep the data's background.
  The field can no longer paint the background colour into empty space.
- `--distortion-weight W`: W times the mean over rays of
  lumivox_autograd.distortion_loss on the compositing weights, against
  weight spread along rays (floaters, haze).
- `--entropy-weight W`: W times the mean over rays of the binary entropy of
  each ray's opacity, pushing it to 0 or 1 (for object scenes, where every
  ray either hits the object or misses it).
- `--weight-decay W`: L2 decay of the networks' weights in Adam (the hash
  table is left alone).
- `--pixel-footprint`: each training ray goes through a uniform random
  point of its pixel, and the field sees every sample's footprint: each
  hash grid level's features scaled down by how much of a cell the pixel
  covers at the sample's depth (lumivox_app/field/footprint.py); held-out
  views and every tool rendering the checkpoint use the same footprints.
"""
import math

import torch

from lumivox_app import cli
from lumivox_app.field import footprint, grid

# Elementwise PyTorch runs a tensor of fewer elements than its parallel
# grain (32,768) in one piece on one thread; a longer one is split by thread
# count, and nothing promises that the pieces' edges (vectorised body,
# scalar tail) round alike.  Blocks below the grain rule that out.  Sums are
# where the thread count does change the bits (torch's sum of 100,003
# values differs at 1 and 2 threads), hence ordered_mean.
BLOCK = 16384

# Opacities are kept this far from 0 and 1, where the entropy's gradient
# is infinite.
ENTROPY_CLAMP = 1e-6


def add_arguments(group):
    group.add_argument("--random-background", action="store_true",
                       help="grid: composite each training ray on a random colour, its target "
                            "on the same (images with alpha)")
    group.add_argument("--distortion-weight", type=float, default=0.0, metavar="W",
                       help="grid, lumivox engine: weight of the distortion loss (0: off)")
    group.add_argument("--entropy-weight", type=float, default=0.0, metavar="W",
                       help="grid: weight of the ray opacities' entropy (0: off)")
    group.add_argument("--weight-decay", type=float, default=0.0, metavar="W",
                       help="L2 weight decay of the networks (0: off)")
    group.add_argument("--pixel-footprint", action="store_true",
                       help="grid, lumivox engine: train on rays through random points of their "
                            "pixels, each grid level weighted by the pixel's footprint")
    group.add_argument("--pixel-jitter", action="store_true",
                       help="grid: train on rays through random points of their pixels, the "
                            "field not told (the comparison for --pixel-footprint)")


def active(args):
    """Whether any part changes the training step itself."""
    return (args.random_background or args.distortion_weight > 0 or args.entropy_weight > 0
            or args.pixel_footprint or args.pixel_jitter)


def check(args):
    """Refuses flags the chosen model or engine cannot use."""
    for name in ("distortion_weight", "entropy_weight", "weight_decay"):
        value = getattr(args, name)
        if not (math.isfinite(value) and value >= 0):
            raise cli.UsageError(f"--{name.replace('_', '-')} must be a finite number >= 0, "
                                 f"got {value}")
    if args.model != "grid" and active(args):
        raise cli.UsageError("--random-background, --distortion-weight, --entropy-weight, "
                             "--pixel-footprint and --pixel-jitter need --model grid")
    if args.distortion_weight > 0 and args.engine != "lumivox":
        raise cli.UsageError("--distortion-weight needs --engine lumivox")
    if args.pixel_footprint and args.engine != "lumivox":
        raise cli.UsageError("--pixel-footprint needs --engine lumivox")
    if args.pixel_footprint and args.pixel_jitter:
        raise cli.UsageError("--pixel-jitter is --pixel-footprint without the footprints: "
                             "give one of them")


def ray_alphas(args, train):
    """The training pixels' alpha [R] with --random-background, else None."""
    if not args.random_background:
        return None
    if train.get("alphas") is None:
        raise cli.UsageError("--random-background needs images with an alpha channel "
                             "(a transforms.json folder), not these views")
    return train["alphas"].reshape(-1)


def optimiser(field, args, is_grid):
    """Adam as train.py makes it, the networks' weights with L2 decay."""
    if is_grid:
        networks = [p for name, p in field.named_parameters() if name != "table"]
        groups = [{"params": [field.table]},
                  {"params": networks, "weight_decay": args.weight_decay}]
        return torch.optim.Adam(groups, lr=args.lr, betas=(0.9, 0.99), eps=1e-15, fused=True)
    return torch.optim.Adam(field.parameters(), lr=args.lr, weight_decay=args.weight_decay)


def configure(args, config, train):
    """With --pixel-footprint: the training cameras' angle between
    neighbouring pixels in the grid's settings (and so in the checkpoint)."""
    if args.pixel_footprint:
        h, w = train["images"].shape[1:3]
        config["grid"]["footprint_angle"] = footprint.pixel_angle(train["rays"][1], h, w)


def pixel_offsets(seed, step, n):
    """[n, 2] uniform offsets in [-1/2, 1/2) pixel (across, down) of a step's
    global batch, the same in every process (each keeps its own slice)."""
    gen = torch.Generator().manual_seed((seed * 1_000_003 + step + (1 << 40)) % (1 << 63))
    return torch.rand(n, 2, generator=gen) - 0.5


def jittered_directions(directions, index, height, width, offsets):
    """Unit directions [N, 3] through points of the rays' pixels: the pixel
    centres' directions `directions[index]` (all rays [V·H·W, 3], views one
    after another in row-major pixel order) moved by `offsets` [N, 2]
    pixels along the image's rows and columns, with the step to the next
    pixel taken from the neighbouring rays (a central difference, one-sided
    at the border), so that it holds for any camera model."""
    x = index % width
    y = (index // width) % height
    right, left = index + (x < width - 1).long(), index - (x > 0).long()
    below, above = index + width * (y < height - 1).long(), index - width * (y > 0).long()
    across = (directions[right] - directions[left]) / (right - left).clamp_min(1)[:, None].float()
    down = (directions[below] - directions[above]) / \
        ((below - above) // width).clamp_min(1)[:, None].float()
    d = directions[index] + offsets[:, :1] * across + offsets[:, 1:] * down
    # Squares summed in a fixed order: the same bits at any thread count.
    norm = torch.sqrt(d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1] + d[:, 2] * d[:, 2])
    return d / norm[:, None]


def backgrounds(seed, step, n):
    """[n, 3] uniform colours of a step's global batch, the same in every
    process (each keeps its own slice)."""
    gen = torch.Generator().manual_seed((seed * 1_000_003 + step) % (1 << 63))
    return torch.rand(n, 3, generator=gen)


def on_background(colours, alphas, data_background, background):
    """[N, 3]: pixels stored as c a + (1 - a) b on the data's background b
    (colours [N, 3], alphas [N]), composited on `background` [N, 3] instead."""
    return colours + (1.0 - alphas)[:, None] * (background - data_background)


def ordered_mean(values):
    """Mean of a 1-D tensor summed front to back (a cumulative sum runs in
    one order on one thread), the same bits at any thread count."""
    if values.numel() == 0:
        return values.new_zeros(())
    return values.cumsum(0)[-1] / values.numel()


def opacity_entropy(opacity):
    """[N]: -(o log o + (1 - o) log(1 - o)) per ray, o clamped to
    [1e-6, 1 - 1e-6]; in blocks of BLOCK rays (see there)."""
    parts = []
    for start in range(0, opacity.shape[0], BLOCK):
        o = opacity[start:start + BLOCK].clamp(ENTROPY_CLAMP, 1.0 - ENTROPY_CLAMP)
        parts.append(-(o * torch.log(o) + (1.0 - o) * torch.log1p(-o)))
    return torch.cat(parts) if parts else opacity.new_zeros(0)


def train_step(model, field, ops, optimiser, occupancy, origins, directions, colours, near, far,
               args, seed=0, offset=0, groups=1, alphas=None, background=None):
    """grid.train_step with the recipe's parts: `background` [N, 3] the
    rays' random colours (with `alphas` [N] of their pixels, whose colours
    are on the data's background), the regularisers' weights from `args`.
    Returns the photometric loss [1] and the number of samples."""
    if args.pixel_footprint:  # `model` runs a footprint.FootprintModel
        samples = footprint.march(field, ops, occupancy, origins, directions, near, far,
                                  seed=seed, offset=offset, groups=groups)
        offsets, t0, t1 = samples
        points, dirs = grid.sample_points(field, origins, directions, t0, t1, offsets)
        sigma, rgb = model(ops, points, dirs, footprint.spreads(field, t0, t1), known=samples.known)
    else:
        samples = grid.march(field, ops, occupancy, origins, directions, near, far, jitter=True,
                             seed=seed, offset=offset, groups=groups)
        offsets, t0, t1 = samples
        points, dirs = grid.sample_points(field, origins, directions, t0, t1, offsets)
        sigma, rgb = model(ops, points, dirs, known=samples.known)
    colour, opacity, _, weights = ops.composite_packed(sigma, rgb, t0, t1, offsets)
    data_background = torch.tensor(field.config["background"])
    target = colours
    if background is not None:
        target = on_background(colours, alphas, data_background, background)
    else:
        background = data_background
    loss = ops.rendering_loss(colour + (1.0 - opacity)[:, None] * background, target)
    total = loss.sum()
    if args.distortion_weight > 0:
        import lumivox_autograd as la

        total = total + args.distortion_weight * ordered_mean(
            la.distortion_loss(weights, t0, t1, offsets))
    if args.entropy_weight > 0:
        total = total + args.entropy_weight * ordered_mean(opacity_entropy(opacity))
    optimiser.zero_grad(set_to_none=True)
    total.backward()
    optimiser.step()
    return loss.detach(), int(t0.numel())
