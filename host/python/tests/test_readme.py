"""The README's five-line example runs and writes its PNG."""

import os
import re
import subprocess
import sys

import matplotlib.image
import pytest

from conftest import start_emulator

README = os.path.join(os.environ.get("TESSIV_SOURCE", os.path.join(os.path.dirname(__file__), "../../..")), "README.md")


def example():
    text = open(README).read()
    section = text.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"\n\n((?:    .*\n)+)", section)
    code = [b for b in blocks if "import tessiv" in b]
    assert len(code) == 1
    lines = [line[4:] for line in code[0].splitlines()]
    assert len(lines) == 5
    return "\n".join(lines) + "\n"


def test_readme_example_writes_its_png(request, tmp_path):
    bench = start_emulator(request)
    import tessiv
    # The one PYTHONPATH line of the README, as it names the package.
    package = os.path.dirname(os.path.dirname(os.path.abspath(tessiv.__file__)))
    env = dict(os.environ, TESSIV_SEARCH=bench.address, MPLBACKEND="Agg", PYTHONPATH=package)
    for run in range(2):  # a second run beside the first one's file
        bench.wait_answering()
        r = subprocess.run([sys.executable, "-c", example()], cwd=tmp_path, env=env, capture_output=True, text=True,
                           timeout=300)
        assert r.returncode == 0, r.stderr
        png = tmp_path / "capture.png"
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        image = matplotlib.image.imread(str(png))
        assert image.shape[0] > 100 and image.shape[1] > 100
        # Not a blank canvas: the plot's line and axes are drawn.
        assert image[..., :3].min() < 0.5
        if os.environ.get("TESSIV_PYTHON_KEEP_PNG"):
            os.replace(png, os.environ["TESSIV_PYTHON_KEEP_PNG"])
            break
