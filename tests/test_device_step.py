"""A training step of the grid field as a GPU would run it, checked on the
host backend: every tensor made on the step's device, and the host waiting
for the device only where it must (device_audit.step_profile)."""
import pytest
import torch

import device_audit
from backend import DEVICE

# Reads the step still makes: march_rays reads its sample count to allocate
# (one call for every ray group); visible_samples reads its kept count to
# allocate.
KNOWN_WAITS = {"lumivox::march_rays": 1, "lumivox::visible_samples": 1}


def grid_step_inputs(n=64, seed=4):
    """A small grid field (dense enough that rays end inside the box), its
    optimiser and a batch of rays, all on the backend's device."""
    from lumivox_app.field import grid

    config = grid.default_config(finest_resolution=64)
    config.update(log2_table=12)
    field = grid.GridField(config, seed=1)
    with torch.no_grad():
        field.table.uniform_(-1.0, 1.0, generator=torch.Generator().manual_seed(5))
        field.density_layers[1][:, 0] = 0.2
    field = field.to(DEVICE)
    optimiser = torch.optim.Adam(field.parameters(), lr=1e-2, eps=1e-15, fused=True)  # as trained
    gen = torch.Generator(device=DEVICE).manual_seed(seed)
    o = torch.tensor([0.0, 0.2, 2.5], device=DEVICE) + 0.3 * torch.randn(n, 3, generator=gen,
                                                                          device=DEVICE)
    d = torch.nn.functional.normalize(-o + 0.2 * torch.randn(n, 3, generator=gen, device=DEVICE),
                                      dim=1)
    target = torch.rand(n, 3, generator=gen, device=DEVICE)
    occupancy = torch.ones(16, 16, 16, dtype=torch.bool, device=DEVICE)
    return field, optimiser, occupancy, (o, d, target)


def waits_by_operator(profile):
    """{operator: host waits inside it} from a step profile's waits (each
    'outer operator > event', or the event alone at the top level)."""
    counts = {}
    for w in profile.waits:
        outer = w.split(" > ")[0]
        counts[outer] = counts.get(outer, 0) + 1
    return counts


@pytest.mark.host_tensors  # the field starts on the CPU, as the trainer makes it
@pytest.mark.parametrize("groups", [1, 2])
def test_grid_step_stays_on_the_device_and_waits_only_where_it_must(groups):
    from lumivox_app.field import grid

    field, optimiser, occupancy, (o, d, target) = grid_step_inputs()
    ops = grid.make_ops("lumivox")
    near = torch.full((o.shape[0],), 1.0, device=DEVICE)
    far = torch.full((o.shape[0],), 5.0, device=DEVICE)

    def step(offset):
        return grid.train_step(field, field, ops, optimiser, occupancy, o, d, target, near, far,
                               seed=2, offset=offset, groups=groups)

    step(0)  # the field's constants reach the device once, in the first step
    with device_audit.step_profile() as profile:
        loss, samples = step(groups)
    assert profile.found == []
    assert samples > 0 and loss.shape == (1,)
    assert waits_by_operator(profile) == KNOWN_WAITS, profile.summary()
    assert any(n.startswith("lumivox::launch") for n in profile.launches)
    # The grid's coarse levels were built in the first step and are reused
    # while it is unchanged; the inputs are checked without a launch.
    assert "lumivox::launch march_rays_pyramid_kernel" not in profile.launches
    assert not {"aten::isfinite", "aten::logical_not", "aten::abs"} & set(profile.launches)
    # A change to the grid in place rebuilds them in the next step.
    occupancy[:8] = False
    with device_audit.step_profile() as profile:
        step(2 * groups)
    assert "lumivox::launch march_rays_pyramid_kernel" in profile.launches


def test_step_profile_sees_reads_copies_and_host_tensors():
    """The profile's own faults: a read from Python and from C++, a factory
    without a device mixed into the step, a copy of host data to the device."""
    x = torch.arange(6.0, device=DEVICE)
    with device_audit.step_profile() as profile:
        float(x.sum())                                   # a read from Python
        torch.repeat_interleave(x.long())                # libtorch reads the total
        x[x > 2]                                         # the result's size from values
        x + torch.arange(6.0)                            # a host tensor in the step
        torch.tensor([1.0, 2.0], device=DEVICE)          # a blocking copy
        x.tolist()
    assert sorted(profile.waits) == sorted([
        "aten::item > aten::_local_scalar_dense",
        # repeat_interleave reads the total and checks that no count is negative
        "aten::repeat_interleave > aten::_local_scalar_dense",
        "aten::repeat_interleave > aten::_local_scalar_dense",
        "aten::index > aten::nonzero",
        "_VariableFunctionsClass.tensor(data, device): a blocking copy to the device",
        "TensorBase.tolist() of a backend tensor"]), profile.waits
    assert [f.split(":")[0] for f in profile.found] == ["TensorBase.add"], profile.found
