"""Render a procedural scene end to end with lumivox's nine functions.

The scene is a few coloured soft spheres.  A small bias-free ReLU network is
made to represent it without any gradient training: its hidden layer is a
fixed random projection of positionally encoded points, and its output layer
is solved by least squares (in PyTorch) so that the network reproduces the
scene's density and colour.  The image is then rendered the way a NeRF
renderer does it:

  rays (generate_rays_cuda) -> coarse depths (stratified_sampling_cuda)
  -> points -> encoding (positional_encoding_cuda) -> network (mlp_network_cuda)
  -> compositing (volume_rendering_cuda) -> fine depths drawn from the coarse
  weights (hierarchical_sampling_cuda) -> fine pass -> loss against the
  reference (rendering_loss_cuda).

The samplers draw one shared row of depths for all rays, so the fine pass
uses one row too: it is drawn from the coarse weights averaged over the rays.
Fitting the output layer draws its batch of training rays with
inverse_transform_sampling_cuda and its depths with uniform_sampling_cuda.

It prints two PSNRs: against a float64 PyTorch rendering through the same
network and depths (lumivox's arithmetic), and against a dense float64
rendering of the analytic scene (the demo's fit), then each stage's time,
and writes a PNG of the rendered view beside the reference.
"""
import argparse
import math
import time

import torch

import lumivox
from lumivox_app.data.scene import (CENTRES, DENSITY, FAR, NEAR, RADII, composite_reference,
                                   interval_lengths, intrinsics, look_at, psnr, scene, write_png)

# Everything runs on lumivox's device (where a function without tensor
# arguments puts its result): the CPU for the host backend, the current GPU
# for the cuda backend.
DEVICE = lumivox.uniform_sampling_cuda(0.0, 1.0, 0).device
torch.set_default_device(DEVICE)


def camera(height, width):
    """Intrinsics and a camera-to-world rotation and centre looking at the origin."""
    centre = torch.tensor([1.2, -1.0, -3.3], dtype=torch.float64)
    return intrinsics(height, width), look_at(centre), centre


def raw_inputs(flat):
    """Raw point, its squared length and a constant 1: with these a bias-free
    unit can compute r^2 - |p - q|^2, a bump around q."""
    return torch.cat([flat, (flat * flat).sum(1, keepdim=True), torch.ones_like(flat[:, :1])], 1)


def network_inputs(points, frequencies):
    """The network's two inputs: encoded points, and the raw inputs."""
    flat = points.reshape(-1, 3).float().contiguous()
    return lumivox.positional_encoding_cuda(flat, frequencies), raw_inputs(flat)


def network_inputs_reference(points, frequencies):
    """The same inputs in float64 from the same float32 points."""
    flat = points.reshape(-1, 3).float().double()
    cols = []
    for i in range(frequencies):
        cols += [torch.sin(flat * 2.0 ** i), torch.cos(flat * 2.0 ** i)]
    return torch.cat(cols, 1), raw_inputs(flat)


def hidden_layer(frequencies, bumps, projections, gen):
    """Fixed first-layer weights: bumps around random centres, most of them in
    and around the spheres, and random projections of the encoded point."""
    enc_width = 6 * frequencies
    w = torch.zeros(enc_width + 5, bumps + projections, dtype=torch.float64)
    near_sphere = torch.randint(len(RADII), (bumps,), generator=gen)
    offset = torch.randn(bumps, 3, generator=gen, dtype=torch.float64)
    offset = offset / offset.norm(dim=1, keepdim=True) * torch.rand(bumps, 1, generator=gen, dtype=torch.float64)
    sphere_centres, sphere_radii = CENTRES.to(DEVICE), RADII.to(DEVICE)
    centres = sphere_centres[near_sphere] + 1.4 * sphere_radii[near_sphere, None] * offset
    anywhere = torch.rand(bumps, generator=gen) < 0.25
    centres[anywhere] = torch.rand(int(anywhere.sum()), 3, generator=gen, dtype=torch.float64) * 2.4 - 1.2
    radii = 0.15 + 0.3 * torch.rand(bumps, generator=gen, dtype=torch.float64)
    # r^2 - |p - q|^2 = 2 q.p - |p|^2 + (r^2 - |q|^2)
    w[enc_width:enc_width + 3, :bumps] = 2.0 * centres.T
    w[enc_width + 3, :bumps] = -1.0
    w[enc_width + 4, :bumps] = radii ** 2 - (centres ** 2).sum(1)
    w[:enc_width, bumps:] = torch.randn(enc_width, projections, generator=gen,
                                        dtype=torch.float64) / math.sqrt(enc_width)
    w[enc_width + 4, bumps:] = 0.3 * torch.randn(projections, generator=gen, dtype=torch.float64)
    return w.float()


def fit_network(origins, directions, args, timings):
    """A hidden layer of fixed random weights and an output layer solved by least squares."""
    gen = torch.Generator(device=DEVICE).manual_seed(7)
    hidden = hidden_layer(args.frequencies, args.bumps, args.projections, gen)
    width = hidden.shape[1]

    t0 = time.perf_counter()
    # A trainer's batch of rays, drawn uniformly over the pixels, and depths along them.
    rays = lumivox.inverse_transform_sampling_cuda(torch.ones(origins.shape[0]), args.fit_rays).long()
    depths = lumivox.uniform_sampling_cuda(NEAR, FAR, args.fit_depths)
    spacing = (FAR - NEAR) / (args.fit_depths - 1)
    jitter = (torch.rand(args.fit_rays, args.fit_depths, generator=gen) - 0.5) * spacing
    t = (depths[None, :] + jitter).double()
    along = origins[rays, None, :] + t[..., None] * directions[rays, None, :]
    # Points all through the box as well, so that empty space is learnt to be empty.
    box = (torch.rand(args.fit_rays * args.fit_depths // 4, 3, generator=gen, dtype=torch.float64)
           * 2.4 - 1.2)
    points = torch.cat([along.reshape(-1, 3), box])
    sigma, rgb = scene(points)
    encoded, raw = network_inputs(points, args.frequencies)
    features = lumivox.mlp_network_cuda(encoded, raw, [hidden]).double()
    # Ridge-regularised least squares; samples inside the spheres count more,
    # since that is where colour reaches the image.
    weight = torch.sqrt(0.05 + sigma / DENSITY)[:, None]
    targets = torch.cat([sigma[:, None], rgb], 1)
    a = features * weight
    gram = a.T @ a + 1e-6 * torch.eye(width, dtype=torch.float64) * a.pow(2).mean() * width
    output = torch.linalg.solve(gram, a.T @ (targets * weight))
    timings["fit (lumivox features, torch least squares)"] = time.perf_counter() - t0
    return [hidden, output.float().contiguous()]


def render_pass(origins, directions, depths, weights, args, timings, label):
    """Points at the shared row of depths, through the network, composited per ray."""
    n, s = origins.shape[0], depths.shape[0]
    t0 = time.perf_counter()
    points = origins[:, None, :] + depths.double()[None, :, None] * directions[:, None, :]
    encoded, raw = network_inputs(points, args.frequencies)
    timings[f"{label}: encoding"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    out = lumivox.mlp_network_cuda(encoded, raw, weights)
    timings[f"{label}: network"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    sigma = out[:, 0].reshape(n, s).contiguous()
    rgb = out[:, 1:].reshape(n, s, 3).contiguous()
    deltas = interval_lengths(depths).expand(n, s).contiguous()
    image = lumivox.volume_rendering_cuda(sigma, rgb, deltas)
    timings[f"{label}: compositing"] = time.perf_counter() - t0
    return image, points, sigma, deltas


def render_reference(points, deltas, weights, args):
    """The same network and depths, every step in float64 PyTorch."""
    n, s = deltas.shape
    encoded, raw = network_inputs_reference(points, args.frequencies)
    x = torch.cat([encoded, raw], 1)
    for w in weights:
        x = torch.relu(x @ w.double())
    image, _ = composite_reference(x[:, 0].reshape(n, s), x[:, 1:].reshape(n, s, 3), deltas.double())
    return image


def main():
    parser = argparse.ArgumentParser(description="Render a procedural scene with lumivox.")
    parser.add_argument("--height", type=int, default=64)
    parser.add_argument("--width", type=int, default=64)
    parser.add_argument("--coarse-samples", type=int, default=48)
    parser.add_argument("--fine-samples", type=int, default=48,
                        help="depths drawn for the fine pass (duplicates merge)")
    parser.add_argument("--frequencies", type=int, default=4)
    parser.add_argument("--bumps", type=int, default=768, help="hidden units that are bumps in space")
    parser.add_argument("--projections", type=int, default=64,
                        help="hidden units that are random projections of the encoding")
    parser.add_argument("--fit-rays", type=int, default=1024)
    parser.add_argument("--fit-depths", type=int, default=48)
    parser.add_argument("--reference-samples", type=int, default=1024)
    parser.add_argument("--output", default="render.png")
    parser.add_argument("--png-scale", type=int, default=4, help="pixel size in the PNG")
    args = parser.parse_args()
    torch.manual_seed(0)
    timings = {}
    start = time.perf_counter()

    # Rays in the camera frame, turned into world rays with the camera pose.
    t0 = time.perf_counter()
    K, rotation, centre = camera(args.height, args.width)
    _, directions_cam = lumivox.generate_rays_cuda(K, args.height, args.width)
    directions = directions_cam.double() @ rotation.T
    origins = centre.expand_as(directions).contiguous()
    timings["rays"] = time.perf_counter() - t0

    weights = fit_network(origins, directions, args, timings)

    # Coarse pass on interval midpoints.
    t0 = time.perf_counter()
    coarse = lumivox.stratified_sampling_cuda(NEAR, FAR, args.coarse_samples + 1)
    timings["coarse: depths"] = time.perf_counter() - t0
    _, _, sigma_c, deltas_c = render_pass(origins, directions, coarse, weights, args, timings, "coarse")

    # Fine pass: depths drawn from the coarse weights, averaged over rays, on a
    # grid four times finer, merged with the coarse row.
    t0 = time.perf_counter()
    alpha = 1.0 - torch.exp(-sigma_c.double() * deltas_c.double())
    trans = torch.cumprod(torch.cat([torch.ones_like(alpha[:, :1]), 1.0 - alpha + 1e-10], 1), 1)
    row = (trans[:, :-1] * alpha).mean(0)
    candidates = lumivox.stratified_sampling_cuda(NEAR, FAR, 4 * args.coarse_samples + 1)
    candidate_weights = row.repeat_interleave(4).float() + 1e-5
    drawn = lumivox.hierarchical_sampling_cuda(candidates, candidate_weights, args.fine_samples)
    fine = torch.unique(torch.cat([coarse, drawn]))  # sorted
    timings["fine: depths"] = time.perf_counter() - t0
    image, points_f, _, deltas_f = render_pass(origins, directions, fine, weights, args, timings, "fine")

    # Loss and PSNR against the float64 rendering through the same network and depths.
    t0 = time.perf_counter()
    mirror = render_reference(points_f, deltas_f, weights, args)
    timings["float64 reference of the same network"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    mse_arith = lumivox.rendering_loss_cuda(image, mirror.float())
    timings["loss"] = time.perf_counter() - t0

    # And against a dense rendering of the analytic scene.
    t0 = time.perf_counter()
    dense = lumivox.uniform_sampling_cuda(NEAR, FAR, args.reference_samples).double()
    truth = []
    for chunk in torch.split(torch.arange(origins.shape[0]), 1024):
        pts = origins[chunk, None, :] + dense[None, :, None] * directions[chunk, None, :]
        sigma, rgb = scene(pts)
        deltas = interval_lengths(dense).expand(len(chunk), -1)
        truth.append(composite_reference(sigma, rgb, deltas)[0])
    truth = torch.cat(truth)
    timings["analytic reference (float64 torch)"] = time.perf_counter() - t0
    mse_scene = lumivox.rendering_loss_cuda(image, truth.float())

    shape = (args.height, args.width, 3)
    side_by_side = torch.cat([image.reshape(shape), truth.float().reshape(shape)], 1)
    scale = max(1, args.png_scale)
    write_png(args.output, side_by_side.repeat_interleave(scale, 0).repeat_interleave(scale, 1))

    print(f"lumivox {args.height}x{args.width}, {len(coarse)} coarse + {len(fine)} fine depths "
          f"({args.fine_samples} drawn), {torch.get_num_threads()} threads")
    print(f"PSNR against float64 rendering through the same network: {psnr(mse_arith.item()):.1f} dB")
    print(f"PSNR against the analytic scene:                         {psnr(mse_scene.item()):.1f} dB")
    print(f"wrote {args.output} (left: lumivox, right: analytic scene)")
    print("time per stage:")
    for name, seconds in timings.items():
        print(f"  {name:<45} {seconds * 1000:9.1f} ms")
    print(f"  {'total':<45} {(time.perf_counter() - start) * 1000:9.1f} ms")


if __name__ == "__main__":
    main()
