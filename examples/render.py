"""Generate camera rays with lumivox and print a summary of them."""
import argparse

import torch

import lumivox


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--height", type=int, default=120)
    parser.add_argument("--width", type=int, default=160)
    parser.add_argument("--focal", type=float, default=140.0)
    args = parser.parse_args()

    K = torch.tensor([[args.focal, 0.0, args.width / 2],
                      [0.0, args.focal, args.height / 2],
                      [0.0, 0.0, 1.0]])
    origins, directions = lumivox.generate_rays_cuda(K, args.height, args.width)
    norms = directions.double().norm(dim=1)
    print(f"{origins.shape[0]} rays for a {args.height}x{args.width} image")
    print(f"corner ray {directions[0].tolist()}, centre ray "
          f"{directions[(args.height // 2) * args.width + args.width // 2].tolist()}")
    print(f"direction length: min {norms.min().item():.9f}, max {norms.max().item():.9f}; "
          f"smallest z {directions[:, 2].min().item():.6f}")


if __name__ == "__main__":
    main()
