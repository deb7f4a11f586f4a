"""The rendering demo runs end to end on a small image and its arithmetic
agrees with a float64 rendering through the same network and depths."""
import re
import struct
import subprocess
import sys

from conftest import ROOT


def test_demo_renders_a_small_image(tmp_path):
    png = tmp_path / "render.png"
    args = ["--height", "12", "--width", "16", "--coarse-samples", "16", "--fine-samples", "16",
            "--bumps", "96", "--projections", "16", "--fit-rays", "128", "--fit-depths", "16",
            "--reference-samples", "128", "--png-scale", "2", "--output", str(png)]
    # The same interpreter and environment as the tests, so the sanitizer run
    # renders through its own build.
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "render.py"), *args],
                          capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    arith = float(re.search(r"same network: +([\d.]+) dB", proc.stdout).group(1))
    scene = float(re.search(r"analytic scene: +([\d.]+) dB", proc.stdout).group(1))
    assert arith > 60.0, proc.stdout
    assert 5.0 < scene < arith
    # An RGB PNG of both views side by side, scaled by 2.
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    assert (width, height) == (2 * 16 * 2, 12 * 2)
