"""The training loop of examples/ learns: a few dozen steps on small views
of the soft spheres lower its loss and render a held-out view well above
the empty image."""
import importlib.util

import pytest

from conftest import ROOT

pytestmark = pytest.mark.host_tensors


def test_training_loop_example_learns():
    spec = importlib.util.spec_from_file_location("train_loop", ROOT / "examples" / "train_loop.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    losses, held_out = example.main(["--steps", "40", "--size", "12", "--views", "8", "--batch", "256"])
    assert sum(losses[-5:]) < 0.2 * sum(losses[:5]), losses
    assert held_out > 18.0, held_out
