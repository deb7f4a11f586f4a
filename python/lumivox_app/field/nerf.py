"""The radiance field that lumivox-train fits, and how it renders rays,
written twice over the same mathematics:

- `lumivox`: every step on the rendering path (depths, encoding, network,
  compositing, fine depths, loss) is a lumivox_autograd operator;
- `torch`: the same model in plain PyTorch eager, as a NeRF user writes it
  (broadcast sin/cos, nn.Linear layers, linspace plus rand, searchsorted,
  cumprod), the baseline that the benchmark times lumivox against.

The field: the point's positional encoding (L frequencies), the point itself,
the unit view direction and a constant 1 go through ReLU layers of the same width, then a last layer
with four output columns, density and colour, ReLU'd too (density and colour
are never negative).  lumivox's network has no biases, so the constant input
unit carries them: every hidden layer's matrix has one fixed column that
copies the constant forward, and each matrix's last row acts as the bias.
Both fields start from the same matrices for the same seed.

Rendering a batch of rays: S depths per ray in S equal bins between near
and far, jittered while training (the coarse pass, no gradient), their
compositing weights, n more depths drawn from those weights (stratified
inverse-CDF sampling), and the network and compositing once more
on all S + n depths, sorted (the fine pass, which the loss trains).
"""
import math

import torch
from torch import nn


def init_matrices(frequencies, width, layers, seed):
    """The layers as [in + 1, out] matrices, the last row the bias, drawn as
    nn.Linear draws them: uniform in +-1/sqrt(fan_in)."""
    gen = torch.Generator().manual_seed(seed)
    sizes = [6 * frequencies + 6] + [width] * layers + [4]
    mats = []
    for k, n in zip(sizes[:-1], sizes[1:]):
        bound = 1.0 / math.sqrt(k)
        mats.append((torch.rand(k + 1, n, generator=gen) * 2 - 1) * bound)
    # A small positive start for density and a mid-grey start for colour, so
    # that no output begins at the ReLU's flat side.
    mats[-1][-1] = torch.tensor([0.1, 0.5, 0.5, 0.5])
    return mats


class LumivoxField(nn.Module):
    """Density and colour [M, 4] of points [M, 3] by lumivox_autograd's
    encoding and bias-free network."""

    def __init__(self, frequencies=6, width=128, layers=3, seed=0):
        super().__init__()
        self.frequencies = frequencies
        mats = init_matrices(frequencies, width, layers, seed)
        self.layers = nn.ParameterList([nn.Parameter(m) for m in mats])
        # Hidden layers pass the constant unit (their input's last column) on
        # as their own last column.
        for j, m in enumerate(mats[:-1]):
            carry = torch.zeros(m.shape[0], 1)
            carry[-1] = 1.0
            self.register_buffer(f"carry{j}", carry, persistent=False)

    def matrices(self):
        mats = [torch.cat([w, getattr(self, f"carry{j}")], 1)
                for j, w in enumerate(self.layers[:-1])]
        return mats + [self.layers[-1]]

    def forward(self, points, directions):
        import lumivox_autograd as la

        encoded = la.positional_encoding(points, self.frequencies)
        raw = torch.cat([points, directions, torch.ones_like(points[:, :1])], 1)
        return la.mlp_network(encoded, raw, self.matrices())


class TorchField(nn.Module):
    """The same field in plain PyTorch: nn.Linear layers with biases."""

    def __init__(self, frequencies=6, width=128, layers=3, seed=0):
        super().__init__()
        self.frequencies = frequencies
        linears = []
        for m in init_matrices(frequencies, width, layers, seed):
            linear = nn.Linear(m.shape[0] - 1, m.shape[1])
            with torch.no_grad():
                linear.weight.copy_(m[:-1].T)
                linear.bias.copy_(m[-1])
            linears += [linear, nn.ReLU()]
        self.net = nn.Sequential(*linears)

    def forward(self, points, directions):
        scaled = points[:, None, :] * (2.0 ** torch.arange(self.frequencies))[:, None]  # [M, L, 3]
        encoded = torch.cat([torch.sin(scaled), torch.cos(scaled)], 2).reshape(points.shape[0], -1)
        return self.net(torch.cat([encoded, points, directions], 1))


class TorchOps:
    """Depths, compositing and loss in plain PyTorch."""

    @staticmethod
    def generator(seed, offset):
        return torch.Generator().manual_seed(seed * 1_000_003 + offset)

    @staticmethod
    def stratified_depths(near, far, num_samples, jitter=False, seed=0, offset=0):
        n = near.shape[0]
        if jitter:
            u = torch.rand(n, num_samples, generator=TorchOps.generator(seed, offset))
        else:
            u = torch.full((n, num_samples), 0.5)
        t = (torch.arange(num_samples) + u) / num_samples
        return near[:, None] + (far - near)[:, None] * t

    @staticmethod
    def importance_depths(edges, weights, num_samples, stratified=False, seed=0, offset=0):
        n = weights.shape[0]
        # A floor under the weights keeps some depths in empty space.
        cdf = torch.cumsum(weights + 1e-5, 1)
        cdf = torch.cat([torch.zeros_like(cdf[:, :1]), cdf / cdf[:, -1:]], 1)  # [N, S + 1]
        u = torch.rand(n, num_samples, generator=TorchOps.generator(seed, offset))
        if stratified:  # one draw in each of n equal parts of (0, 1)
            u = (torch.arange(num_samples) + u) / num_samples
        else:
            u = torch.sort(u, 1).values
        hi = torch.searchsorted(cdf, u, right=True).clamp(1, cdf.shape[1] - 1)
        lo = hi - 1
        c0, c1 = cdf.gather(1, lo), cdf.gather(1, hi)
        e0, e1 = edges.gather(1, lo), edges.gather(1, hi)
        frac = ((u - c0) / (c1 - c0).clamp_min(1e-12)).clamp(0, 1)
        return torch.sort(e0 + frac * (e1 - e0), 1).values

    @staticmethod
    def merge_depths(coarse, fine):
        return torch.sort(torch.cat([coarse, fine], 1), 1).values

    @staticmethod
    def composite(densities, colors, deltas, depths):
        alpha = 1.0 - torch.exp(-densities * deltas)
        trans = torch.cumprod(torch.cat([torch.ones_like(alpha[:, :1]), 1.0 - alpha + 1e-10], 1), 1)
        weights = trans[:, :-1] * alpha
        colour = (weights[..., None] * colors).sum(1)
        return colour, weights, weights.sum(1), (weights * depths).sum(1)

    @staticmethod
    def rendering_loss(rendered, target):
        return ((rendered - target) ** 2).mean().reshape(1)


class LumivoxOps:
    """The same steps as lumivox_autograd operators."""

    def __getattr__(self, name):
        import lumivox_autograd

        return getattr(lumivox_autograd, name)


ENGINES = {"lumivox": (LumivoxField, LumivoxOps()), "torch": (TorchField, TorchOps)}


def interval_lengths(depths, near, far):
    """Per ray: the length each sorted depth stands for, between the midpoints to
    its neighbours, the first and last reaching near and far.  [N, S]"""
    mid = 0.5 * (depths[:, 1:] + depths[:, :-1])
    edges = torch.cat([near[:, None], mid, far[:, None]], 1)
    return edges[:, 1:] - edges[:, :-1]


def shade(field, origins, directions, depths):
    """Density [N, S] and colour [N, S, 3] at the given depths along each ray,
    seen along the ray's direction."""
    n, s = depths.shape
    points = (origins[:, None, :] + depths[..., None] * directions[:, None, :]).reshape(-1, 3)
    out = field(points, directions[:, None, :].expand(n, s, 3).reshape(-1, 3))
    return out[:, 0].reshape(n, s).contiguous(), out[:, 1:].reshape(n, s, 3).contiguous()


def fine_depths(field, ops, origins, directions, coarse_depths, near, far, fine,
                seed=0, offset=0, groups=1):
    """The coarse pass: compositing weights at the coarse depths, `fine` more
    depths drawn from them, and both merged in order.  [N, S + fine]

    The rays are drawn in `groups` equal runs, run g from the random streams
    at offset `offset + g`: a ray's draws depend on its run and place in it,
    so processes that each take some of the runs draw what one process
    taking them all draws."""
    n, s = coarse_depths.shape
    with torch.no_grad():
        sigma, rgb = shade(field, origins, directions, coarse_depths)
        deltas = torch.full((n, s), (far - near) / s)
        _, weights, _, _ = ops.composite(sigma, rgb, deltas, coarse_depths)
        edges = torch.linspace(near, far, s + 1).expand(n, s + 1).contiguous()
        runs = zip(edges.chunk(groups), weights.chunk(groups))
        drawn = torch.cat([ops.importance_depths(e, w, fine, stratified=True, seed=seed,
                                                 offset=offset + g) for g, (e, w) in enumerate(runs)])
        return ops.merge_depths(coarse_depths, drawn)


def render_rays(field, ops, origins, directions, coarse_depths, near, far, fine,
                seed=0, offset=0, groups=1, coarse_field=None, background=None):
    """Colours [N, 3] of rays through coarse then fine depths; the gradient
    flows through the fine pass.  `coarse_field` (the same weights) runs the
    gradient-free coarse pass, e.g. the module behind a DistributedDataParallel.
    A `background` colour [3] shows through what the ray leaves transparent."""
    n = coarse_depths.shape[0]
    depths = fine_depths(coarse_field or field, ops, origins, directions, coarse_depths, near, far,
                         fine, seed, offset, groups)
    sigma, rgb = shade(field, origins, directions, depths)
    deltas = interval_lengths(depths, torch.full((n,), float(near)), torch.full((n,), float(far)))
    colour, _, opacity, _ = ops.composite(sigma, rgb, deltas, depths)
    if background is not None:
        colour = colour + (1.0 - opacity)[:, None] * background
    return colour


def train_step(model, ops, optimiser, origins, directions, colours, coarse_depths, near, far, fine,
               seed=0, offset=0, groups=1, coarse_field=None, background=None):
    """One step: render the rays, the loss against their colours, its
    gradient, and the optimiser's update.  Returns the loss [1]."""
    colour = render_rays(model, ops, origins, directions, coarse_depths, near, far, fine,
                         seed, offset, groups, coarse_field, background)
    loss = ops.rendering_loss(colour, colours)
    optimiser.zero_grad(set_to_none=True)
    loss.backward()
    optimiser.step()
    return loss.detach()


def render_image(field, ops, origins, directions, near, far, coarse, fine, chunk=4096,
                 background=None):
    """Every ray, coarse depths at the bins' middles, in chunks, without gradient.  [P, 3]"""
    out = []
    with torch.no_grad():
        for start in range(0, origins.shape[0], chunk):
            o, d = origins[start:start + chunk], directions[start:start + chunk]
            n = o.shape[0]
            depths = ops.stratified_depths(torch.full((n,), float(near)), torch.full((n,), float(far)),
                                           coarse)
            out.append(render_rays(field, ops, o, d, depths, near, far, fine, offset=start // chunk,
                                   background=background))
    return torch.cat(out)
