"""Export a trained field's surface: a coloured mesh (PLY or OBJ) and a point cloud (PLY).

    lumivox-export train_out/checkpoint.pt                       # mesh.ply
    lumivox-export ckpt.pt --mesh scene.obj --points cloud.ply --resolution 320

The surface is where the field's density crosses `--level`: its density is
sampled on a lattice of cubic voxels over the occupancy grid's occupied
cells (the box around them, one cell wider; `--resolution` voxels along its
longest side), evaluated only at lattice points in or next to an occupied
cell and taken as 0 elsewhere and around the lattice, so the surface
closes at the edge of the region; scikit-image's marching cubes gives the
triangles.  Each vertex takes the colour the field shows there seen from
outside along the surface normal (looking along minus the normal, the
direction a camera facing the surface looks).  The point cloud: points
spread evenly over the mesh's area, coloured the same way.  trimesh writes
the files.  The dense field has no occupancy grid: its region is the box
the training cameras see around the scene's centre, and its density is
taken as seen looking along +z (its network also reads a direction).
"""
import math
import sys
import time
from pathlib import Path

import numpy as np
import torch

from lumivox_app import cli
from lumivox_app.field import model as models

MESH_SUFFIXES = (".ply", ".obj")


class Surface:
    """A triangle mesh: vertices [V, 3], faces [F, 3] (counter-clockwise
    seen from outside), unit outward normals [V, 3] (float64 numpy arrays),
    and colours [V, 3] in [0, 1] once coloured."""

    def __init__(self, vertices, faces, normals, colours=None):
        self.vertices, self.faces, self.normals, self.colours = vertices, faces, normals, colours


def lattice(aabb, occupied, resolution):
    """The lattice over the occupied region: (origin [3], voxel size, shape
    (nx, ny, nz), mask [nx, ny, nz] of the points in or next to an occupied
    cell).  `occupied` [Rx, Ry, Rz] bool over the box `aabb`."""
    occupied = torch.as_tensor(occupied, dtype=torch.bool)
    if not bool(occupied.any()):
        raise ValueError("the occupancy grid has no occupied cell: the field is empty")
    lo_box, hi_box = (torch.tensor(aabb[:3], dtype=torch.float64),
                      torch.tensor(aabb[3:], dtype=torch.float64))
    cells = torch.tensor(occupied.shape, dtype=torch.float64)
    cell = (hi_box - lo_box) / cells
    # The dilated cells: occupied or next to one (a surface may cross into a
    # neighbour of the cells the grid kept).
    grown = torch.nn.functional.max_pool3d(occupied[None, None].float(), 3, 1, 1)[0, 0] > 0
    index = grown.nonzero()
    first, last = index.min(0).values.double(), index.max(0).values.double() + 1
    lo, hi = lo_box + first * cell, lo_box + last * cell
    voxel = float((hi - lo).max()) / resolution
    shape = [int(math.ceil(float(e) / voxel - 1e-9)) + 1 for e in (hi - lo)]
    axes = [lo[k] + voxel * torch.arange(shape[k], dtype=torch.float64) for k in range(3)]
    points = torch.stack(torch.meshgrid(*axes, indexing="ij"), -1)
    ijk = ((points - lo_box) / cell).floor().long()
    ijk = torch.minimum(ijk.clamp_min(0), torch.tensor(occupied.shape) - 1)
    mask = grown[ijk[..., 0], ijk[..., 1], ijk[..., 2]]
    return lo, voxel, tuple(shape), mask


def extract_surface(density, aabb, occupied, resolution=256, level=10.0, chunk=1 << 16,
                    quiet=True):
    """The surface where `density` (world points [M, 3] float32 -> [M])
    crosses `level`, over the occupied cells of a grid over `aabb` (see the
    module's text).  A ValueError where the density never crosses `level`."""
    from skimage import measure

    lo, voxel, shape, mask = lattice(aabb, occupied, resolution)
    axes = [lo[k] + voxel * torch.arange(shape[k], dtype=torch.float64) for k in range(3)]
    points = torch.stack(torch.meshgrid(*axes, indexing="ij"), -1)[mask].float()
    values = torch.zeros(points.shape[0])
    with cli.progress(points.shape[0], "point", quiet) as bar, torch.no_grad():
        for start in range(0, points.shape[0], chunk):
            values[start:start + chunk] = density(points[start:start + chunk]).float()
            bar.update(min(chunk, points.shape[0] - start))
    volume = torch.zeros(shape)
    volume[mask] = torch.nan_to_num(values, nan=0.0, posinf=3e38)
    # One layer of empty space around the lattice closes the surface there.
    volume = torch.nn.functional.pad(volume, (1, 1, 1, 1, 1, 1)).numpy()
    if not volume.max() > level:
        raise ValueError(f"the field's density never reaches --level {level:g} in the occupied "
                         f"region (its largest is {volume.max():.3g}): give a lower --level")
    verts, faces, normals, _ = measure.marching_cubes(volume, level, spacing=(voxel,) * 3,
                                                      gradient_direction="ascent")
    verts = verts.astype(np.float64) + (lo.numpy() - voxel)
    # With "ascent" (the object is where the values are high) the normals
    # point out of the object and the faces turn counter-clockwise about them.
    normals = normals.astype(np.float64)
    normals /= np.maximum(np.linalg.norm(normals, axis=1, keepdims=True), 1e-12)
    return Surface(verts, faces.astype(np.int64), normals)


def colours_seen(colour, points, normals, chunk=1 << 16):
    """Colours [N, 3] in [0, 1] of `colour` (world points [M, 3], unit view
    directions [M, 3] -> RGB [M, 3]) at `points` seen looking along minus `normals`."""
    points = torch.as_tensor(points, dtype=torch.float32)
    directions = -torch.as_tensor(normals, dtype=torch.float32)
    out = []
    with torch.no_grad():
        for start in range(0, points.shape[0], chunk):
            out.append(colour(points[start:start + chunk], directions[start:start + chunk]).float())
    rgb = torch.cat(out) if out else torch.zeros(0, 3)
    return rgb.clamp(0, 1).double().numpy()


def field_functions(field, occupancy, config, engine=None):
    """(density, colour, aabb, occupied) of a loaded field (see extract_surface
    and colours_seen)."""
    if config["model"] == "grid":
        from lumivox_app.field import grid

        ops = grid.make_ops(engine or config["engine"])

        def unit(p):
            return grid.contract_points(config["grid"], p).contiguous()

        seen = field
        if config["grid"].get("footprint_angle"):  # trained with pixel footprints
            from lumivox_app.field import footprint

            seen = footprint.at_distance(field, config["distance"])

        def density(p):
            return seen.density(ops, unit(p))[0]

        def colour(p, d):
            return field.colour(ops, seen.density(ops, unit(p))[1], d.contiguous())

        # An unbounded scene's mesh is that of its box: the first grid.
        occupied = occupancy.occupancy[0] if grid.unbounded(config["grid"]) else occupancy.occupancy
        return density, colour, config["grid"]["aabb"], occupied
    from lumivox_app.field import nerf  # noqa: F401  (the dense field's module)

    def density(p):
        d = torch.zeros_like(p)
        d[:, 2] = 1.0
        return field(p.contiguous(), d)[:, 0]

    def colour(p, d):
        return field(p.contiguous(), d.contiguous())[:, 1:4]

    c, r = config["centre"], config["half_width"]
    aabb = [c[0] - r, c[1] - r, c[2] - r, c[0] + r, c[1] + r, c[2] + r]
    return density, colour, aabb, torch.ones(1, 1, 1, dtype=torch.bool)


def surface_points(surface, count, seed=0):
    """`count` points spread evenly over the mesh's area, with the normals of their faces."""
    import trimesh

    mesh = trimesh.Trimesh(surface.vertices, surface.faces, process=False)
    points, face = trimesh.sample.sample_surface(mesh, count, seed=seed)
    return np.asarray(points, dtype=np.float64), np.asarray(mesh.face_normals[face], dtype=np.float64)


def write_mesh(path, surface):
    """A .ply (binary) or .obj with vertex colours and normals, by trimesh."""
    import trimesh

    rgba = np.concatenate([np.round(surface.colours * 255), np.full((len(surface.colours), 1), 255)], 1)
    mesh = trimesh.Trimesh(surface.vertices, surface.faces, vertex_normals=surface.normals,
                           vertex_colors=rgba.astype(np.uint8), process=False)
    mesh.export(path)


def write_points(path, points, colours):
    import trimesh

    rgba = np.concatenate([np.round(colours * 255), np.full((len(colours), 1), 255)], 1)
    trimesh.PointCloud(points, colors=rgba.astype(np.uint8)).export(path)


def check_outputs(args):
    for option, path, suffixes in (("--mesh", args.mesh, MESH_SUFFIXES),
                                   ("--points", args.points, (".ply",))):
        if path is None:
            continue
        path = Path(path)
        if path.suffix.lower() not in suffixes:
            raise cli.UsageError(f"{option} {path}: the file must end in " + " or ".join(suffixes))
        if not path.parent.is_dir():
            raise cli.UsageError(f"{option} {path}: folder {path.parent} does not exist")


def parse_args(argv=None):
    p = cli.Parser(prog="lumivox-export", description=__doc__.split("\n\n")[0])
    p.add_argument("checkpoint", help="checkpoint written by lumivox-train")
    p.add_argument("--mesh", default="mesh.ply", help="mesh file, .ply or .obj (default mesh.ply)")
    p.add_argument("--points", metavar="FILE", help="also a point cloud, .ply")
    p.add_argument("--point-count", type=int, default=200_000,
                   help="points of the point cloud (default 200000)")
    p.add_argument("--resolution", type=int, default=256,
                   help="voxels along the occupied region's longest side (default 256)")
    p.add_argument("--level", type=float, default=10.0,
                   help="the density at the surface (default 10: a layer a tenth of a scene "
                   "unit thick stops 63 %% of the light)")
    p.add_argument("--engine", choices=["lumivox", "torch"],
                   help="evaluate the field with this engine (default: the checkpoint's)")
    p.add_argument("--threads", type=int, default=0, help="torch threads (0: leave as is)")
    p.add_argument("--quiet", action="store_true", help="no progress on stderr")
    args = p.parse_args(argv)
    if not 8 <= args.resolution <= 1024:
        p.error(f"--resolution must be from 8 to 1024, got {args.resolution}")
    if not (math.isfinite(args.level) and args.level > 0):
        p.error(f"--level must be a positive density, got {args.level}")
    if args.point_count < 1:
        p.error(f"--point-count must be at least 1, got {args.point_count}")
    return args


def main(argv=None):
    args = parse_args(argv)
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    models.keep_freed_memory()
    check_outputs(args)
    field, occupancy, config = cli.load_checkpoint(args.checkpoint)
    density, colour, aabb, occupied = field_functions(field, occupancy, config, args.engine)
    t0 = time.perf_counter()
    try:
        surface = extract_surface(density, aabb, occupied, args.resolution, args.level,
                                  quiet=args.quiet)
    except ValueError as e:
        raise cli.UsageError(f"{args.checkpoint}: {e}") from None
    surface.colours = colours_seen(colour, surface.vertices, surface.normals)
    write_mesh(args.mesh, surface)
    print(f"{len(surface.vertices)} vertices, {len(surface.faces)} triangles in "
          f"{time.perf_counter() - t0:.1f} s; wrote {args.mesh}", flush=True)
    if args.points:
        points, normals = surface_points(surface, args.point_count)
        write_points(args.points, points, colours_seen(colour, points, normals))
        print(f"{len(points)} points; wrote {args.points}")


def entry():
    """The console script lumivox-export."""
    cli.run("lumivox-export", main, sys.argv[1:])


if __name__ == "__main__":
    entry()
