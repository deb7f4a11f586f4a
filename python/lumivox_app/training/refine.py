"""What the grid field learns per training photo besides the scene: a
correction of each camera's pose (`--refine-poses`), and the held-out
protocol of per-photo appearance (`--appearance`) that fits a held-out
view's vector on its left half and scores its right half.

A pose correction is a rotation (axis times angle, about the camera's
centre) and a translation per camera, both zero at the start: a ray of
camera v with origin o and direction d becomes (o + t_v, R_v d).  The rays
are moved in PyTorch, so the loss reaches the corrections through the
sample points (the hash grid's trilinear weights) and the view directions.
"""
import torch
from torch import nn

from lumivox_app.field import grid
from lumivox_app.training import metrics


def rotation(w):
    """Rotation matrices [V, 3, 3] of axis-angle vectors w [V, 3] (Rodrigues),
    with finite gradients at w = 0 (the start)."""
    theta2 = (w * w).sum(1)
    small = theta2 < 1e-8
    theta = theta2.clamp_min(1e-8).sqrt()
    a = torch.where(small, 1 - theta2 / 6, torch.sin(theta) / theta)
    b = torch.where(small, 0.5 - theta2 / 24, (1 - torch.cos(theta)) / theta.clamp_min(1e-4) ** 2)
    zero = torch.zeros_like(w[:, 0])
    k = torch.stack([zero, -w[:, 2], w[:, 1], w[:, 2], zero, -w[:, 0], -w[:, 1], w[:, 0], zero],
                    1).reshape(-1, 3, 3)
    eye = torch.eye(3, dtype=w.dtype).expand_as(k)
    return eye + a[:, None, None] * k + b[:, None, None] * (k @ k)


class PoseCorrection(nn.Module):
    """A learned rotation and translation per training camera."""

    def __init__(self, cameras):
        super().__init__()
        self.rotation = nn.Parameter(torch.zeros(cameras, 3))
        self.translation = nn.Parameter(torch.zeros(cameras, 3))

    def forward(self, origins, directions, views):
        """Rays [N, 3] of cameras `views` [N] moved by their corrections."""
        r = rotation(self.rotation).index_select(0, views)                  # [N, 3, 3]
        return (origins + self.translation.index_select(0, views),
                (r @ directions[:, :, None])[:, :, 0])

    @torch.no_grad()
    def corrected(self, poses):
        """Camera-to-world matrices [V, 4, 4] (float64) with the corrections applied."""
        out = poses.clone().double()
        r = rotation(self.rotation.double())
        out[:, :3, :3] = r @ out[:, :3, :3]
        out[:, :3, 3] += self.translation.double()
        return out


class Optimisers:
    """Several optimisers stepped together; the learning-rate schedule sees
    the first one's groups (the others keep their own rates)."""

    def __init__(self, *optimisers):
        self.all = optimisers
        self.param_groups = optimisers[0].param_groups

    def zero_grad(self, set_to_none=True):
        for o in self.all:
            o.zero_grad(set_to_none=set_to_none)

    def step(self):
        for o in self.all:
            o.step()


def fit_appearance(field, occupancy, origins, directions, colours, near, far, steps=200, lr=0.05,
                   rays=8192, seed=0):
    """The appearance vector [dim] under which the field best renders the
    rays' colours (Adam from the mean vector; the field unchanged).  The
    density part runs once: only the colour network depends on the vector.
    At most `rays` rays are used (a fixed random subset)."""
    ops = grid.make_ops("lumivox")
    if origins.shape[0] > rays:
        pick = torch.randperm(origins.shape[0], generator=torch.Generator().manual_seed(seed))[:rays]
        origins, directions, colours = origins[pick], directions[pick], colours[pick]
    n = origins.shape[0]
    with torch.no_grad():
        samples = grid.march(field, ops, occupancy.occupancy, origins, directions,
                             torch.full((n,), float(near)), torch.full((n,), float(far)))
        offsets, t0, t1 = samples
        points, dirs = grid.sample_points(field, origins, directions, t0, t1, offsets)
        sigma, geometry = field.density(ops, points)
    background = torch.tensor(field.config["background"])
    vector = field.appearance.detach().mean(0).clone().requires_grad_(True)
    optimiser = torch.optim.Adam([vector], lr=lr)
    for _ in range(steps):
        rgb = field.colour(ops, geometry, dirs, vector)
        colour, opacity, _, _ = ops.composite_packed(sigma, rgb, t0, t1, offsets)
        loss = ((colour + (1 - opacity)[:, None] * background - colours) ** 2).mean()
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    return vector.detach()


def psnr_fit_left(field, occupancy, views_dict, near, far):
    """Per held-out view, the PSNR of its right half (columns from W // 2 on)
    rendered with the appearance vector fitted on its left half."""
    origins, directions, colours = views_dict["rays"]
    v, h, w, _ = views_dict["images"].shape
    left = (torch.arange(h * w) % w) < w // 2
    out = []
    for i in range(v):
        rows = slice(i * h * w, (i + 1) * h * w)
        o, d, c = origins[rows], directions[rows], colours[rows]
        vector = fit_appearance(field, occupancy, o[left], d[left], c[left], near, far, seed=i)
        ops = grid.make_ops("lumivox")
        image = grid.render(field, ops, occupancy, o[~left], d[~left], near, far, appearance=vector)
        out.append(metrics.psnr(((image - c[~left]) ** 2).mean()))
    return out
