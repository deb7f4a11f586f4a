"""What one training step of the grid field asks of a GPU, counted on the host
backend by tests/device_audit.py's step_profile: host waits (by operator),
lumivox's kernel launches (by kernel) and an estimate of PyTorch's own.

    python benchmarks/step_profile.py [--groups 8] [--rays 4096] [--threads 1]

The field, rays and grid are those of tests/test_device_step.py (a 16^3 grid,
every cell occupied); the step profiled is the second (the first moves the
field's constants to the device and builds what is cached).
"""
import argparse
import sys
from collections import Counter
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import device_audit  # noqa: E402
from test_device_step import grid_step_inputs  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--groups", type=int, default=8)
    parser.add_argument("--rays", type=int, default=4096)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    from lumivox_app.field import grid

    field, optimiser, occupancy, (o, d, target) = grid_step_inputs(n=args.rays)
    ops = grid.make_ops("lumivox")
    near = torch.full((o.shape[0],), 1.0, device=o.device)
    far = torch.full((o.shape[0],), 5.0, device=o.device)

    def step(offset):
        return grid.train_step(field, field, ops, optimiser, occupancy, o, d, target, near, far,
                               seed=2, offset=offset, groups=args.groups)

    step(0)
    with device_audit.step_profile() as profile:
        step(args.groups)
    print(profile.summary())
    kernels = Counter(n for n in profile.launches if n.startswith("lumivox::"))
    print(f"lumivox launches {sum(kernels.values())}:")
    for name, count in kernels.most_common():
        print(f"  {count:4d}  {name}")
    aten = Counter(n for n in profile.launches if not n.startswith("lumivox::"))
    print(f"PyTorch kernels (estimate) {sum(aten.values())}; most frequent:")
    for name, count in aten.most_common(12):
        print(f"  {count:4d}  {name}")


if __name__ == "__main__":
    main()
