"""Differentiable companions of lumivox's functions, as PyTorch operators.

Every function here runs the kernels of the lumivox function of the same
name (without the ``_cuda`` suffix), takes the same arguments and gives the
same results bit for bit.  Four of them are differentiable:

- ``positional_encoding(input, num_frequencies)``: gradient for ``input``;
- ``mlp_network(input_a, input_b, weights, last_relu=True)``: gradients for
  both inputs and every weight matrix; ``last_relu=False`` leaves the last
  layer linear;
- ``volume_rendering(densities, colors, deltas)``: gradients for all three;
- ``rendering_loss(rendered_image, ground_truth_image)``: gradients for both.

``generate_rays``, ``stratified_sampling``, ``uniform_sampling``,
``hierarchical_sampling`` and ``inverse_transform_sampling`` are not
differentiable (their results never require grad); they are here so that a
whole rendering pipeline traces under ``torch.compile``.

Per ray, for training: ``stratified_depths`` and ``importance_depths``
(depths between each ray's near and far, and drawn from its coarse weights,
with an explicit seed and offset), ``merge_depths`` (sorted coarse and fine
depths merged), and ``composite`` (colour, weights, opacity and depth,
differentiable in densities, colours, deltas and depths).

Encodings for radiance fields: ``hash_grid_encoding`` (a multiresolution
hash grid of trainable features; gradient for the table, deterministic) and
``sh_encoding`` (spherical harmonics of directions; gradient for them).
``grid_field`` runs the grid field's per-sample work (hash-grid encoding,
density network, colour network) as one operator with the bits of those
three composed.
Empty-space skipping, on samples packed ray after ray: ``march_rays``
(intervals of fixed step in occupied cells of a grid over a box),
``march_rays_pyramid`` (the grid's coarse levels, built once per grid for
``march_rays`` to reuse),
``composite_packed`` (differentiable in densities and colours),
``visible_samples`` (early termination: the samples light still reaches)
and ``OccupancyGrid`` (the grid, kept up to date from a density function).
Regularisers on packed samples: ``distortion_loss`` (how far each ray's
compositing weights spread along it; differentiable in the weights).

Each is a ``torch.library`` operator, ``torch.ops.lumivox.<name>``, with a
fake implementation for tracing and its autograd formula registered on the
operator; the backward passes are operators too
(``torch.ops.lumivox.<name>_backward``).
"""
from . import _C  # noqa: F401  (registers the operators)
from .compositing import volume_rendering
from .encoding import positional_encoding
from .field import grid_field
from .grid import hash_grid_encoding, sh_encoding
from .loss import rendering_loss
from .marching import (OccupancyGrid, composite_packed, march_rays, march_rays_pyramid,
                       visible_samples)
from .network import mlp_network
from .per_ray import composite, importance_depths, merge_depths, stratified_depths
from .regularisers import distortion_loss
from .sampling import (
    generate_rays,
    hierarchical_sampling,
    inverse_transform_sampling,
    stratified_sampling,
    uniform_sampling,
)

__all__ = [
    "generate_rays",
    "stratified_sampling",
    "uniform_sampling",
    "hierarchical_sampling",
    "inverse_transform_sampling",
    "positional_encoding",
    "mlp_network",
    "volume_rendering",
    "rendering_loss",
    "stratified_depths",
    "importance_depths",
    "merge_depths",
    "composite",
    "hash_grid_encoding",
    "sh_encoding",
    "grid_field",
    "march_rays",
    "march_rays_pyramid",
    "composite_packed",
    "visible_samples",
    "OccupancyGrid",
    "distortion_loss",
]
