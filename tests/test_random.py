"""The host XORWOW generator on its own, through a small C++ driver."""
import subprocess
from pathlib import Path

import numpy as np
import pytest

import xorwow_reference as model
from conftest import PLAIN_ENV, SANITIZE, host_only

pytestmark = host_only

ROOT = Path(__file__).resolve().parents[1]
REFERENCE = ROOT / "tests" / "data" / "xorwow_first_draws.tsv"


def reference_rows():
    """(t, first draw of seed t + 1234, first draw of seed 1234) as float32 bit patterns."""
    lines = REFERENCE.read_text().splitlines()[1:]
    return [(int(t), int(h, 16), int(i, 16)) for t, h, i, *_ in (line.split("\t") for line in lines)]


@pytest.fixture(scope="module")
def generator(tmp_path_factory):
    """Runs queries through tests/random_test.cpp; returns one answer line per query."""
    exe = tmp_path_factory.mktemp("random") / "random_test"
    subprocess.run(["c++", "-std=c++17", "-O2", "-ffp-contract=off", *SANITIZE,
                    "-I", str(ROOT / "csrc"), str(ROOT / "tests" / "random_test.cpp"),
                    str(ROOT / "csrc" / "runtime" / "host_random.cpp"),
                    "-o", str(exe), "-pthread"], check=True, env=PLAIN_ENV)

    def run(queries):
        proc = subprocess.run([str(exe)], input="\n".join(queries) + "\n", capture_output=True,
                              text=True, check=True, env=PLAIN_ENV)
        answers = proc.stdout.splitlines()
        assert len(answers) == len(queries)
        return answers
    return run


def draws(generator, cases, count):
    """For (seed, subsequence, offset) cases: raw outputs [T, count] and first-uniform bits [T]."""
    answers = generator([f"draws {s % 2 ** 64} {q} {o} {count}" for s, q, o in cases])
    words = np.array([[int(w, 16) for w in a.split()] for a in answers], dtype=np.uint64)
    return words[:, :count].astype(np.uint32), words[:, count].astype(np.uint32)


def test_reference_draws(generator):
    rows = reference_rows()
    # Thread t of the hierarchical sampler seeds with the 32-bit signed sum t + 1234.
    hier = [(model.hierarchical_seed(t), t, 0) for t, _, _ in rows]
    inv = [(1234, t, 0) for t, _, _ in rows]
    _, hier_bits = draws(generator, hier, 1)
    _, inv_bits = draws(generator, inv, 1)
    assert [f"{b:08x}" for b in hier_bits] == [f"{h:08x}" for _, h, _ in rows]
    assert [f"{b:08x}" for b in inv_bits] == [f"{i:08x}" for _, _, i in rows]


def test_model_reproduces_reference_draws():
    # The model the other tests compare against agrees with the reference draws.
    rows = reference_rows()
    ts = [t for t, _, _ in rows]
    hier = model.first_uniforms([model.hierarchical_seed(t) for t in ts], ts)
    inv = model.first_uniforms([1234] * len(ts), ts)
    assert hier.view(np.uint32).tolist() == [h for _, h, _ in rows]
    assert inv.view(np.uint32).tolist() == [i for _, _, i in rows]


CASES = [
    (0, 0, 0),
    (1234, 0, 0),
    (2 ** 64 - 1, 0, 0),
    (0xDEADBEEF12345678, 5, 9),
    (-2147482416, 2147483646, 0),  # sign-extended negative seed
    (42, 2 ** 31 - 1, 0),
    (42, 2 ** 32 + 7, 0),
    (42, 2 ** 63 + 12345, 0),
    (42, 2 ** 64 - 1, 0),
    (7, 0, 1),
    (7, 0, 2 ** 40 + 3),
    (7, 0, 2 ** 63),
    (7, 0, 2 ** 64 - 1),
    (99, 3, 2 ** 64 - 1),
    (2 ** 40 + 1, 2 ** 50 + 1, 2 ** 60 + 1),
]


def test_outputs_match_model_for_any_seed_subsequence_offset(generator):
    raw, first = draws(generator, CASES, 6)
    expected = model.outputs(*zip(*CASES), 6)
    assert np.array_equal(raw, expected)
    assert np.array_equal(first, model.uniform_from_bits(expected[:, 0]).view(np.uint32))


@pytest.mark.parametrize("offset", [1, 2, 7, 64, 300])
def test_offset_skips_that_many_steps(generator, offset):
    cases = [(1234, 0, 0), (5, 77, 0), (2 ** 33 + 9, 2 ** 31 - 1, 0)]
    full, _ = draws(generator, cases, offset + 4)
    skipped, _ = draws(generator, [(s, q, offset) for s, q, _ in cases], 4)
    assert np.array_equal(skipped, full[:, offset:])


def test_uniform_float_conversion(generator):
    rng = np.random.default_rng(0)
    edges = [0, 1, 2, 255, 256, 2 ** 24 - 1, 2 ** 24 + 1, 2 ** 31, 2 ** 32 - 129, 2 ** 32 - 128,
             2 ** 32 - 127, 2 ** 32 - 1]
    xs = edges + rng.integers(0, 2 ** 32, size=2000, dtype=np.uint64).tolist()
    got = np.array([int(a, 16) for a in generator([f"float {x}" for x in xs])], dtype=np.uint32)
    assert np.array_equal(got, model.uniform_from_bits(xs).view(np.uint32))
    u = got.view(np.float32)
    assert u[0] == np.float32(2.0 ** -33)  # 0 is never drawn
    assert u[len(edges) - 1] == np.float32(1.0)  # 1 is
    assert ((u > 0) & (u <= 1)).all()
