"""The analytic soft-sphere scene shared by the application and the examples, its float64
reference renderer, cameras that look at it, and small image helpers.

Everything here is plain PyTorch in float64: it is the independent reference
that lumivox's renderings are measured against.
"""
import math
import struct
import zlib
from pathlib import Path

import torch

# Soft spheres: centre, radius, colour.
CENTRES = torch.tensor([[-0.55, 0.10, 0.00], [0.50, -0.05, 0.25], [0.05, 0.50, -0.35],
                        [0.10, -0.45, -0.30]], dtype=torch.float64)
RADII = torch.tensor([0.42, 0.38, 0.33, 0.30], dtype=torch.float64)
COLOURS = torch.tensor([[0.90, 0.25, 0.20], [0.20, 0.75, 0.30], [0.25, 0.35, 0.95],
                        [0.95, 0.80, 0.20]], dtype=torch.float64)
DENSITY = 10.0
SOFTNESS = 0.1
NEAR, FAR = 2.2, 5.2
# Cameras sit this far from the origin, inside [NEAR, FAR] of the whole scene.
CAMERA_DISTANCE = 3.7


def scene(points):
    """Density [...] and colour [..., 3] of the analytic scene (float64)."""
    p = points.double()
    centres, radii, colours = (t.to(p.device) for t in (CENTRES, RADII, COLOURS))
    dist = (p[..., None, :] - centres).norm(dim=-1)  # [..., spheres]
    sigma = DENSITY * torch.sigmoid((radii - dist) / SOFTNESS).sum(-1)
    g = torch.exp(-2.0 * (dist / radii) ** 2)
    rgb = (g[..., None] * colours).sum(-2) / (g.sum(-1, keepdim=True) + 1e-12)
    return sigma, rgb


def intrinsics(height, width, focal=None):
    """3 x 3 pinhole intrinsics with the principal point at the image centre."""
    focal = 1.1 * max(height, width) if focal is None else focal
    return torch.tensor([[focal, 0.0, (width - 1) / 2], [0.0, focal, (height - 1) / 2],
                         [0.0, 0.0, 1.0]])


def look_at(centre):
    """Camera-to-world rotation (columns: right, down, forward in the world) of a
    camera at `centre` looking at the origin, world y up (image rows grow down)."""
    centre = torch.as_tensor(centre, dtype=torch.float64)
    forward = -centre / centre.norm()
    up = torch.tensor([0.0, -1.0, 0.0], dtype=torch.float64)
    if abs(float(up @ forward)) > 0.999:  # looking straight up or down
        up = torch.tensor([0.0, 0.0, 1.0], dtype=torch.float64)
    down = -(up - (up @ forward) * forward)
    down = down / down.norm()
    right = torch.linalg.cross(down, forward)
    return torch.stack([right, down, forward], dim=1)


def pose(centre):
    """4 x 4 camera-to-world matrix (x right, y down, z forward) looking at the origin."""
    c2w = torch.eye(4, dtype=torch.float64)
    c2w[:3, :3] = look_at(centre)
    c2w[:3, 3] = torch.as_tensor(centre, dtype=torch.float64)
    return c2w


def sphere_positions(count, radius=CAMERA_DISTANCE, twist=0.0):
    """`count` camera centres spread evenly over a sphere (a Fibonacci lattice);
    another `twist` gives another set of positions between them."""
    i = torch.arange(count, dtype=torch.float64) + 0.5
    y = 1.0 - 2.0 * i / count
    ring = torch.sqrt(1.0 - y * y)
    phi = math.pi * (3.0 - math.sqrt(5.0)) * i + twist
    return radius * torch.stack([ring * torch.cos(phi), y, ring * torch.sin(phi)], 1)


def world_rays(directions_cam, c2w):
    """Camera-frame unit directions [P, 3] moved into the world by a 4 x 4 pose."""
    rotation, centre = c2w[:3, :3].double(), c2w[:3, 3].double()
    directions = directions_cam.double() @ rotation.T
    return centre.expand_as(directions), directions


def interval_lengths(depths, near=NEAR, far=FAR):
    """Length of ray each depth of one shared row stands for: between the
    midpoints to its neighbours, the first and last reaching near and far."""
    edges = torch.cat([depths.new_tensor([near]), (depths[1:] + depths[:-1]) / 2,
                       depths.new_tensor([far])])
    return edges[1:] - edges[:-1]


def composite_reference(sigma, rgb, deltas):
    """Front-to-back compositing in float64, as a plain PyTorch renderer writes it."""
    alpha = 1.0 - torch.exp(-sigma * deltas)
    trans = torch.cumprod(torch.cat([torch.ones_like(alpha[:, :1]), 1.0 - alpha + 1e-10], 1), 1)
    weights = trans[:, :-1] * alpha
    return (weights[..., None] * rgb).sum(1), weights


def render_scene(origins, directions, samples=512, near=NEAR, far=FAR, chunk=1024):
    """The analytic scene along each ray, densely sampled in float64: [P, 3]."""
    depths = torch.linspace(near, far, samples, dtype=torch.float64)
    deltas = interval_lengths(depths, near, far)
    out = []
    for start in range(0, origins.shape[0], chunk):
        o = origins[start:start + chunk].double()
        d = directions[start:start + chunk].double()
        sigma, rgb = scene(o[:, None, :] + depths[None, :, None] * d[:, None, :])
        out.append(composite_reference(sigma, rgb, deltas.expand(o.shape[0], -1))[0])
    return torch.cat(out)


def psnr(mse):
    return -10.0 * math.log10(max(float(mse), 1e-30))


def write_png(path, image):
    """An 8-bit RGB PNG from an [H, W, 3] tensor in [0, 1]."""
    height, width, _ = image.shape
    pixels = (image.clamp(0, 1) * 255 + 0.5).to(torch.uint8).cpu().numpy()
    raw = b"".join(b"\x00" + pixels[y].tobytes() for y in range(height))

    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data
                + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    Path(path).write_bytes(png)
