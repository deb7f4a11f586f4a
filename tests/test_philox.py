"""The host Philox4x32-10 generator on its own, through a small C++ driver."""
import subprocess
from pathlib import Path

import numpy as np
import pytest

import philox_reference as model
from conftest import PLAIN_ENV, SANITIZE

ROOT = Path(__file__).resolve().parents[1]

# Known-answer vectors of philox4x32 with 10 rounds, from the Random123
# distribution (D. E. Shaw Research, Random123 1.14, examples/kat_vectors):
# counter words 0-3, key words 0-1, expected output words 0-3.
KNOWN_ANSWERS = [
    ((0x00000000, 0x00000000, 0x00000000, 0x00000000), (0x00000000, 0x00000000),
     (0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8)),
    ((0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff), (0xffffffff, 0xffffffff),
     (0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd)),
    ((0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344), (0xa4093822, 0x299f31d0),
     (0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1)),
]


@pytest.fixture(scope="module")
def generator(tmp_path_factory):
    """Runs queries through tests/philox_test.cpp; returns one answer line per query."""
    exe = tmp_path_factory.mktemp("philox") / "philox_test"
    subprocess.run(["c++", "-std=c++17", "-O2", "-ffp-contract=off", *SANITIZE,
                    "-I", str(ROOT / "csrc"), str(ROOT / "tests" / "philox_test.cpp"),
                    "-o", str(exe)], check=True, env=PLAIN_ENV)

    def run(queries):
        proc = subprocess.run([str(exe)], input="\n".join(queries) + "\n", capture_output=True,
                              text=True, check=True, env=PLAIN_ENV)
        answers = proc.stdout.splitlines()
        assert len(answers) == len(queries)
        return [[int(w, 16) for w in a.split()] for a in answers]
    return run


def test_known_answer_vectors(generator):
    got = generator([f"block {' '.join(map(str, c + k))}" for c, k, _ in KNOWN_ANSWERS])
    assert got == [list(out) for _, _, out in KNOWN_ANSWERS]
    # The model the sampler tests compare against gives them too.
    for c, k, out in KNOWN_ANSWERS:
        assert model.block(*c, *k).tolist() == list(out)


CASES = [
    (0, 0, 0),
    (1234, 0, 0),
    (2 ** 64 - 1, 2 ** 64 - 1, 0),
    (0xDEADBEEF12345678, 5, 9),
    (42, 2 ** 32 + 7, 1),
    (42, 2 ** 63 + 12345, 2),
    (7, 0, 3),
    (7, 0, 2 ** 34 + 5),  # offset / 4 reaches the counter's second word
    (7, 3, 2 ** 64 - 1),
    (2 ** 40 + 1, 2 ** 50 + 1, 2 ** 60 + 1),
]


def test_draws_follow_the_stream_layout(generator):
    # 11 draws from each start cross two or three block boundaries.
    answers = np.array(generator([f"draws {s} {q} {o} 11" for s, q, o in CASES]), dtype=np.uint64)
    raw, first = answers[:, :11].astype(np.uint32), answers[:, 11].astype(np.uint32)
    seeds, subsequences, offsets = zip(*CASES)
    for row, (s, q, o) in zip(raw, CASES):
        assert np.array_equal(row, model.draws(s, q, o, 11)[0])
    assert np.array_equal(first, model.uniform_from_bits(raw[:, 0]).view(np.uint32))


def test_offset_skips_that_many_draws(generator):
    full = generator(["draws 99 12 0 20"])[0][:20]
    for offset in (1, 2, 3, 4, 5, 13):
        assert generator([f"draws 99 12 {offset} 4"])[0][:4] == full[offset:offset + 4]


def test_counter_carries_across_words(generator):
    # offset / 4 = 2^32 - 1: the block after it has counter word 0 at 0 and word 1 at 1.
    offset = 4 * (2 ** 32 - 1)
    words = generator([f"draws 5 9 {offset} 8"])[0][:8]
    assert words[:4] == model.block(2 ** 32 - 1, 0, 9, 0, 5, 0).tolist()
    assert words[4:] == model.block(0, 1, 9, 0, 5, 0).tolist()


def test_uniform_mapping():
    edges = np.array([0, 1, 255, 256, 2 ** 24 + 1, 2 ** 31, 2 ** 32 - 129, 2 ** 32 - 128,
                      2 ** 32 - 1], dtype=np.uint64)
    u = model.uniform_from_bits(edges)
    assert u[0] == np.float32(2.0 ** -33)  # 0 maps to 2^-33: 0 is never drawn
    assert u[-1] == np.float32(1.0) and u[-2] == np.float32(1.0)  # the largest words round to 1
    assert u[-3] < 1.0
    # Each step rounds to float32 on its own, as the float32 arithmetic of the generator does.
    expected = (edges.astype(np.float64).astype(np.float32).astype(np.float64) * 2.0 ** -32)
    expected = (expected.astype(np.float32).astype(np.float64) + 2.0 ** -33).astype(np.float32)
    assert np.array_equal(u, expected)
