"""Mesh export on a field of known geometry: the detailed scene's plate,
spheres and box as an analytic density (steep at their surfaces), its
occupancy grid the cells those objects fill.  The mesh lies on the true
surfaces, covers them, faces outwards, encloses their volume, keeps to the
occupied region, and takes its colours looking along minus the normal."""
import numpy as np
import pytest
import torch

from lumivox_app import export
from lumivox_app.data import scene_detail as sd

pytestmark = pytest.mark.host_tensors

BOX = [-1.25, -1.25, -1.25, 1.25, 1.25, 1.25]  # the plate ends inside it
RESOLUTION = 96
VOXEL = 2.5 / RESOLUTION  # the occupied region spans the plate's 2 units plus a cell
LEVEL = 50.0


def sphere_sdf(p, centre, radius):
    return (p - centre).norm(dim=-1) - radius


def box_sdf(p, centre, half, rotation):
    q = ((p - centre) @ rotation).abs() - half
    return q.clamp_min(0).norm(dim=-1) + q.max(-1).values.clamp_max(0)


def object_sdfs(p):
    """Signed distances [4, P] to the plate, the box and the two spheres (negative inside)."""
    p = torch.as_tensor(p, dtype=torch.float64)
    plate_centre, plate_half, rotation = sd._objects()
    return torch.stack([
        box_sdf(p, plate_centre, plate_half, torch.eye(3, dtype=torch.float64)),
        box_sdf(p, sd.BOX_CENTRE, sd.BOX_HALF, rotation),
        sphere_sdf(p, sd.GLOSSY_CENTRE, sd.GLOSSY_RADIUS),
        sphere_sdf(p, sd.MATTE_CENTRE, sd.MATTE_RADIUS)])


def scene_sdf(p):
    """Signed distance to the scene (negative inside)."""
    return object_sdfs(p).min(0).values


def density(p):
    """100 deep inside, 0 far outside, LEVEL exactly on the surfaces."""
    return (100.0 * torch.sigmoid(-scene_sdf(p) / 0.01)).float()


def occupied(resolution=32):
    return sd.occupancy(resolution, lo=BOX[0], hi=BOX[3])


@pytest.fixture(scope="module")
def surface():
    return export.extract_surface(density, BOX, occupied(), RESOLUTION, LEVEL)


def glossy_vertices(surface):
    """Vertices on the glossy sphere, two voxels or more from the other
    objects (the plate it stands on), and the sphere's true outward normals there."""
    v = torch.from_numpy(surface.vertices)
    sdfs = object_sdfs(v)
    on = (sdfs[2].abs() < 0.2 * VOXEL) & (sdfs[[0, 1, 3]].min(0).values > 2 * VOXEL)
    n = v[on] - sd.GLOSSY_CENTRE
    return on.numpy(), (n / n.norm(dim=-1, keepdim=True)).numpy()


def test_mesh_lies_on_and_covers_the_true_surfaces(surface):
    # Every vertex within half a voxel of a true surface.
    distance = scene_sdf(surface.vertices).abs()
    assert float(distance.max()) < 0.5 * VOXEL, float(distance.max())
    # Every part of every object is meshed: points spread over each object's
    # outer surface (where no other object touches it) have a mesh vertex
    # within two voxels (a voxel's diagonal is 1.7: marching cubes cuts the
    # boxes' corners and edges off; a missing part is many voxels away).
    g = torch.Generator().manual_seed(0)
    probes = torch.randn(4000, 3, generator=g, dtype=torch.float64)
    probes = probes / probes.norm(dim=-1, keepdim=True)
    plate_centre, plate_half, rotation = sd._objects()
    truth = [None, None, sd.GLOSSY_CENTRE + sd.GLOSSY_RADIUS * probes,
             sd.MATTE_CENTRE + sd.MATTE_RADIUS * probes]
    for k, (centre, half, rot) in enumerate(((plate_centre, plate_half, torch.eye(3, dtype=torch.float64)),
                                             (sd.BOX_CENTRE, sd.BOX_HALF, rotation))):
        # Points on the box's faces: each probe scaled until it meets the box.
        onto = probes / (probes.abs() / half).max(-1, keepdim=True).values
        truth[k] = centre + onto @ rot.T
    outer = []
    for k, points in enumerate(truth):
        others = torch.cat([object_sdfs(points)[:k], object_sdfs(points)[k + 1:]])
        outer.append(points[others.min(0).values > 1e-6])
    outer = torch.cat(outer)
    assert outer.shape[0] > 10000
    vertices = torch.from_numpy(surface.vertices)
    nearest = torch.cat([torch.cdist(chunk, vertices).min(1).values for chunk in outer.split(2048)])
    assert float(nearest.max()) < 2 * VOXEL, float(nearest.max())


def test_mesh_faces_outwards_and_encloses_the_objects_volume(surface):
    on, truth = glossy_vertices(surface)
    assert on.sum() > 1000
    cosine = (surface.normals[on] * truth).sum(1)
    assert cosine.min() > 0.95, cosine.min()
    # Faces turn counter-clockwise about the outward normals: the signed
    # volume they enclose is the objects' volume (positive).
    a, b, c = (surface.vertices[surface.faces[:, k]] for k in range(3))
    volume = float(np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6)
    cells = 100  # the objects' volume, counted on a fine grid
    axis = BOX[0] + (torch.arange(cells, dtype=torch.float64) + 0.5) * 2.5 / cells
    points = torch.stack(torch.meshgrid(axis, axis, axis, indexing="ij"), -1).reshape(-1, 3)
    expected = float(sd.inside(points).double().mean()) * 2.5 ** 3
    assert volume == pytest.approx(expected, rel=0.02)


def test_vertex_colours_are_the_field_seen_along_minus_the_normal(surface):
    on, truth = glossy_vertices(surface)
    # A field whose colour shows the direction it is seen along.
    colours = export.colours_seen(lambda p, d: (1.0 - d) / 2, surface.vertices[on], surface.normals[on])
    # Within the mesh normals' own error (cosine > 0.95 above); the opposite
    # direction would be off by up to 1.
    np.testing.assert_allclose(colours, (1.0 + truth) / 2, atol=0.1)


def test_only_the_occupied_region_is_meshed():
    # The grid keeps the glossy sphere's cells only: the other objects, as
    # dense as it, are left out.
    grid = occupied()
    r = grid.shape[0]
    axis = BOX[0] + (torch.arange(r, dtype=torch.float64) + 0.5) * 2.5 / r
    centres = torch.stack(torch.meshgrid(axis, axis, axis, indexing="ij"), -1)
    grid &= (centres - sd.GLOSSY_CENTRE).norm(dim=-1) < sd.GLOSSY_RADIUS + 2.5 / r
    mesh = export.extract_surface(density, BOX, grid, 48, LEVEL)
    plate, box, glossy, matte = object_sdfs(mesh.vertices).abs() < 0.01
    assert int(glossy.sum()) > 1000
    # Of the rest, only a patch of the plate the sphere stands on (in the
    # kept cells' neighbours, closed where the region ends).
    assert int(box.sum()) == int(matte.sum()) == 0


@pytest.mark.parametrize("grid, level, message", [
    (torch.zeros(8, 8, 8, dtype=torch.bool), LEVEL, "no occupied cell"),
    (torch.ones(8, 8, 8, dtype=torch.bool), 150.0, "never reaches --level 150"),
])
def test_empty_fields_are_refused_with_a_reason(grid, level, message):
    with pytest.raises(ValueError, match=message):
        export.extract_surface(density, BOX, grid, 16, level)
