"""A radiance field trained on lumivox's differentiable operators, in about 100 lines.

For someone writing their own renderer: a hash-grid field (hash_grid_encoding,
two small bias-free networks by mlp_network, sh_encoding of the view
direction), rays marched through an occupancy grid (OccupancyGrid,
march_rays), packed compositing (composite_packed) and the loss
(rendering_loss), all differentiable, with Adam from PyTorch.  The views
are the analytic soft spheres (lumivox_app.data), rendered on first use.
lumivox-train is the full application of the same pieces.

    python examples/train_loop.py --steps 300
"""
import argparse
import math

import torch

import lumivox_autograd as la
from lumivox_app.data import scene, views

AABB = torch.tensor([-1.5, -1.5, -1.5, 1.5, 1.5, 1.5])  # the spheres lie inside
LEVELS, FEATURES, LOG2_TABLE, BASE, FINEST = 8, 2, 14, 16, 256
GEO, HIDDEN = 15, 32  # geometry features passed to the colour network; hidden width


def weights(gen, *shape):  # He-uniform, for the ReLU layers
    return torch.nn.Parameter((torch.rand(*shape, generator=gen) * 2 - 1) * math.sqrt(6 / shape[0]))


class Field(torch.nn.Module):
    def __init__(self, seed=0):
        super().__init__()
        gen = torch.Generator().manual_seed(seed)
        self.table = torch.nn.Parameter((torch.rand(LEVELS, 2 ** LOG2_TABLE, FEATURES, generator=gen) * 2 - 1) * 1e-4)
        self.density_net = torch.nn.ParameterList([weights(gen, LEVELS * FEATURES, HIDDEN),
                                                   weights(gen, HIDDEN, 1 + GEO)])
        self.colour_net = torch.nn.ParameterList([weights(gen, GEO + 16, HIDDEN), weights(gen, HIDDEN, 3)])
        self.scale = math.exp(math.log(FINEST / BASE) / (LEVELS - 1))  # resolution growth per level

    def density(self, points):
        """Density [M] and geometry features [M, GEO] of world points [M, 3]."""
        unit = ((points - AABB[:3]) / (AABB[3:] - AABB[:3])).clamp(0, 1).contiguous()
        encoded = la.hash_grid_encoding(unit, self.table, BASE, self.scale)
        out = la.mlp_network(encoded, encoded.new_zeros(len(points), 0), list(self.density_net), last_relu=False)
        return torch.exp(out[:, 0].clamp(max=15)), out[:, 1:]

    def forward(self, points, directions):
        sigma, geometry = self.density(points)
        sh = la.sh_encoding(directions.contiguous(), 4)  # 16 values per direction
        return sigma, torch.sigmoid(la.mlp_network(geometry, sh, list(self.colour_net), last_relu=False))


def render(field, grid, origins, directions, step, jitter=False, seed=0, offset=0):
    """Colour [N, 3] of rays: samples of `step` in occupied cells, composited front to back."""
    n = len(origins)
    near, far = torch.full((n,), scene.NEAR), torch.full((n,), scene.FAR)
    ray_offsets, t_starts, t_ends = la.march_rays(origins, directions, near, far, grid.occupancy, AABB,
                                                  step, jitter=jitter, seed=seed, offset=offset)
    ray = torch.repeat_interleave(torch.arange(n), ray_offsets.diff())  # each sample's ray
    mid = (0.5 * (t_starts + t_ends))[:, None]
    sigma, rgb = field(origins[ray] + mid * directions[ray], directions[ray])
    colour, _opacity, _depth, _weights = la.composite_packed(sigma, rgb.contiguous(), t_starts, t_ends,
                                                             ray_offsets)
    return colour  # on black, as the soft spheres' views are


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--steps", type=int, default=300)
    p.add_argument("--size", type=int, default=32, help="views' height and width")
    p.add_argument("--views", type=int, default=16, help="training views")
    p.add_argument("--batch", type=int, default=1024, help="rays per step")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--threads", type=int, default=0, help="torch threads (0: leave as is)")
    args = p.parse_args(argv)
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    train, test = views.synthetic_views(args.views, 1, args.size, args.size)
    origins, directions = views.camera_rays(train["intrinsics"], args.size, args.size, train["poses"])
    colours = train["images"].reshape(-1, 3)

    field = Field(args.seed)
    grid = la.OccupancyGrid(AABB, resolution=32, seed=args.seed)
    step = float((AABB[3:] - AABB[:3]).norm()) / 256  # 256 steps along the box's diagonal
    optimiser = torch.optim.Adam(field.parameters(), lr=1e-2, betas=(0.9, 0.99), eps=1e-15)
    batches = torch.Generator().manual_seed(args.seed)
    losses = []
    for i in range(args.steps):
        if i > 0:  # every 16 steps: each cell keeps the density seen at a random point in it
            grid.update(lambda points: field.density(points)[0], i)
        rays = torch.randint(len(origins), (args.batch,), generator=batches)
        image = render(field, grid, origins[rays], directions[rays], step, jitter=True, seed=args.seed, offset=i)
        loss = la.rendering_loss(image, colours[rays])
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        losses.append(loss.item())
        if i % 50 == 0 or i == args.steps - 1:
            print(f"step {i}: loss {losses[-1]:.2e} ({scene.psnr(losses[-1]):.1f} dB)", flush=True)

    o, d = views.camera_rays(test["intrinsics"], args.size, args.size, test["poses"])
    with torch.no_grad():
        image = render(field, grid, o, d, step)
    held_out = scene.psnr(float(((image - test["images"].reshape(-1, 3)) ** 2).mean()))
    print(f"held-out view: {held_out:.2f} dB")
    return losses, held_out


if __name__ == "__main__":
    main()
