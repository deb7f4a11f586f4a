"""The camera set every capture layout converts into, and the rays of its pixels.

Conventions (the same whatever layout a set was read from):

- `c2w` [N, 4, 4] float64: camera-to-world matrices, camera axes x right,
  y down, z forward (the frame of lumivox's rays and of COLMAP/OpenCV).
- Intrinsics `fx`, `fy`, `cx`, `cy` [N] float64 in pixels of the image as
  stored on disk (`width`, `height` [N]), with pixel (column j, row i)
  covering [j, j + 1) x [i, i + 1): its centre is at (j + 0.5, i + 0.5), as in
  COLMAP and the capture tools, so a centred principal point is (w/2, h/2).
- `distortion` [N, 5] float64: k1, k2, k3, p1, p2 of the radial-tangential
  model (OpenCV's "plumb bob", COLMAP's OPENCV; SIMPLE_RADIAL and RADIAL are
  the cases with fewer non-zero terms).  Images are never resampled: each
  pixel's ray is bent through the model (the distortion is inverted in
  float64 for every pixel), so distorted photos train as they are.
- Units are the layout's own until `normalise` maps the set into the
  training frame: centred on the region the cameras look at, the cameras'
  mean up along +y, scaled so that the region of interest fits in the box
  [-1, 1]^3.  The 4 x 4 similarity applied (capture frame -> training frame)
  travels with the set and is stored in the checkpoint's config, so renders
  and exports can go back to the capture's own frame and units.
"""
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import List, Optional

import torch


class DataError(ValueError):
    """Input data that cannot be used; the message is one line naming the
    file (and frame) and what is wrong."""


@dataclass
class CameraSet:
    c2w: torch.Tensor                 # [N, 4, 4] float64
    fx: torch.Tensor                  # [N] float64, pixels
    fy: torch.Tensor
    cx: torch.Tensor
    cy: torch.Tensor
    width: torch.Tensor               # [N] int64, pixels of the stored image
    height: torch.Tensor
    distortion: torch.Tensor          # [N, 5] float64: k1, k2, k3, p1, p2
    images: List[Path]
    masks: Optional[List[Optional[Path]]] = None
    near: Optional[torch.Tensor] = None   # [N] float64, per-image depth bounds when the layout has them
    far: Optional[torch.Tensor] = None
    held_out: Optional[torch.Tensor] = None  # [N] bool: the layout's own split, else None
    points: Optional[torch.Tensor] = None    # [P, 3] float64 sparse points, when the layout has them
    aabb: Optional[List[float]] = None      # a box given by the layout, in its own frame
    layout: str = ""
    transform: torch.Tensor = field(default_factory=lambda: torch.eye(4, dtype=torch.float64))

    def __len__(self):
        return len(self.images)

    def subset(self, keep):
        """The cameras where `keep` ([N] bool) is set."""
        idx = torch.nonzero(keep).flatten().tolist()
        pick = lambda t: None if t is None else t[idx]
        return replace(self, c2w=self.c2w[idx], fx=self.fx[idx], fy=self.fy[idx], cx=self.cx[idx],
                       cy=self.cy[idx], width=self.width[idx], height=self.height[idx],
                       distortion=self.distortion[idx], images=[self.images[i] for i in idx],
                       masks=None if self.masks is None else [self.masks[i] for i in idx],
                       near=pick(self.near), far=pick(self.far), held_out=pick(self.held_out))

    def scaled(self, sx, sy):
        """The same cameras for images resampled by sx across and sy down
        (pixel edges scale, so the +0.5 centres stay consistent)."""
        return replace(self, fx=self.fx * sx, fy=self.fy * sy, cx=self.cx * sx, cy=self.cy * sy,
                       width=(self.width.double() * sx).round().long(),
                       height=(self.height.double() * sy).round().long())

    def check(self, source):
        """Refuse non-finite poses or intrinsics, naming `source` and the image."""
        bad = ~(torch.isfinite(self.c2w).flatten(1).all(1) & torch.isfinite(self.distortion).all(1))
        for name in ("fx", "fy", "cx", "cy"):
            bad |= ~torch.isfinite(getattr(self, name))
        bad |= ~((self.fx > 0) & (self.fy > 0))
        if bad.any():
            i = int(torch.nonzero(bad)[0])
            raise DataError(f"{source}: camera of {self.images[i].name} has a non-finite or "
                            f"non-positive value in its pose or intrinsics")
        return self

    def rays(self, i):
        """World origins and unit directions, [H·W, 3] float64 each, of every
        pixel of camera i in row-major order."""
        h, w = int(self.height[i]), int(self.width[i])
        v, u = torch.meshgrid(torch.arange(h, dtype=torch.float64) + 0.5,
                              torch.arange(w, dtype=torch.float64) + 0.5, indexing="ij")
        x = ((u - self.cx[i]) / self.fx[i]).flatten()
        y = ((v - self.cy[i]) / self.fy[i]).flatten()
        x, y = undistort(x, y, self.distortion[i])
        d = torch.stack([x, y, torch.ones_like(x)], 1)
        d = d / d.norm(dim=1, keepdim=True)
        rot, centre = self.c2w[i, :3, :3], self.c2w[i, :3, 3]
        d = d @ rot.T
        return centre.expand_as(d).clone(), d


def distort(x, y, coeffs):
    """Normalised image coordinates through the radial-tangential model."""
    k1, k2, k3, p1, p2 = (float(c) for c in coeffs)
    r2 = x * x + y * y
    radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3))
    return (x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x),
            y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y)


def undistort(xd, yd, coeffs, iterations=20):
    """The inverse of `distort` by Newton's method (float64), from the
    distorted point itself; exact to rounding within the model's usual range."""
    k1, k2, k3, p1, p2 = (float(c) for c in coeffs)
    if k1 == k2 == k3 == p1 == p2 == 0.0:
        return xd, yd
    x, y = xd.clone(), yd.clone()
    for _ in range(iterations):
        r2 = x * x + y * y
        radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3))
        dradial = k1 + r2 * (2 * k2 + 3 * k3 * r2)          # d radial / d r2
        fx, fy = distort(x, y, coeffs)
        ex, ey = fx - xd, fy - yd
        j00 = radial + 2 * x * x * dradial + 2 * p1 * y + 6 * p2 * x
        j01 = 2 * x * y * dradial + 2 * p1 * x + 2 * p2 * y
        j10 = 2 * x * y * dradial + 2 * p1 * x + 2 * p2 * y
        j11 = radial + 2 * y * y * dradial + 6 * p1 * y + 2 * p2 * x
        det = j00 * j11 - j01 * j10
        x = x - (j11 * ex - j01 * ey) / det
        y = y - (j00 * ey - j10 * ex) / det
    return x, y


def _closest_point(forward, origins):
    """The point nearest all optical axes (least squares), or None when the axes are
    nearly parallel (forward-facing captures)."""
    eye = torch.eye(3, dtype=torch.float64)
    proj = eye - forward[:, :, None] * forward[:, None, :]
    a, b = proj.sum(0), (proj @ origins[:, :, None]).sum(0)[:, 0]
    if torch.linalg.cond(a) > 1e6:
        return None
    return torch.linalg.solve(a, b)


def normalisation(cams):
    """The similarity (4 x 4, capture frame -> training frame) that centres the
    region the cameras look at, turns their mean up to +y and scales that
    region into [-1, 1]^3; and the depth range of the training frame."""
    origins, forward = cams.c2w[:, :3, 3], cams.c2w[:, :3, 2]
    up = -cams.c2w[:, :3, 1].mean(0)
    up = up / up.norm()
    centre = _closest_point(forward, origins)
    depth = None
    if cams.near is not None:
        depth = float(((cams.near + cams.far) / 2).median())
    if centre is None or float(((centre - origins) * forward).sum(1).min()) <= 0:
        # Forward-facing: in front of the mean camera, at the middle of the bounds (or of the spread).
        if depth is None:
            depth = float((origins - origins.mean(0)).norm(dim=1).max()) * 4 or 1.0
        centre = origins.mean(0) + forward.mean(0) / forward.mean(0).norm() * depth
    distance = (origins - centre).norm(dim=1)
    if cams.points is not None and len(cams.points) >= 10:
        radius = float((cams.points - centre).norm(dim=1).quantile(0.9))
    else:  # the half-width the nearest camera sees at the centre
        radius = float(distance.min()) * 0.5 * float(torch.maximum(cams.width / cams.fx,
                                                                   cams.height / cams.fy).max())
    radius = min(radius, float(distance.max())) or 1.0
    scale = 1.0 / radius
    # Rotation taking `up` to +y, about the axis perpendicular to both.
    y = torch.tensor([0.0, 1.0, 0.0], dtype=torch.float64)
    axis = torch.linalg.cross(up, y)
    s, c = float(axis.norm()), float(up @ y)
    if s < 1e-12:
        rot = torch.eye(3, dtype=torch.float64) if c > 0 else torch.diag(
            torch.tensor([1.0, -1.0, -1.0], dtype=torch.float64))
    else:
        k = axis / s
        kx = torch.tensor([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]], dtype=torch.float64)
        rot = torch.eye(3, dtype=torch.float64) + s * kx + (1 - c) * kx @ kx
    transform = torch.eye(4, dtype=torch.float64)
    transform[:3, :3] = scale * rot
    transform[:3, 3] = -scale * rot @ centre
    d = distance * scale
    if cams.near is not None:
        near, far = 0.9 * float(cams.near.min()) * scale, 1.1 * float(cams.far.max()) * scale
    else:
        near, far = max(0.02, float(d.min()) - 3 ** 0.5), float(d.max()) + 3 ** 0.5
    return transform, max(near, 1e-3), far


def apply(cams, transform):
    """The set moved by a similarity `transform` (4 x 4, uniform scale)."""
    scale = float(transform[:3, :3].det()) ** (1 / 3)
    c2w = cams.c2w.clone()
    c2w[:, :3, :3] = transform[:3, :3] @ cams.c2w[:, :3, :3] / scale
    c2w[:, :3, 3] = (transform[:3, :3] @ cams.c2w[:, :3, 3:])[..., 0] + transform[:3, 3]
    pick = lambda t: None if t is None else t * scale
    points = None if cams.points is None else cams.points @ transform[:3, :3].T + transform[:3, 3]
    return replace(cams, c2w=c2w, near=pick(cams.near), far=pick(cams.far), points=points,
                   transform=transform @ cams.transform)
