"""examples/python/activity.py draws its plot and contact sheet."""

import os
import pathlib
import subprocess
import sys

import kestrova

EXAMPLE = pathlib.Path(__file__).parents[2] / "examples" / "python" / "activity.py"


def png_size(path):
    data = pathlib.Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def run_example(*arguments, cwd):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(kestrova.__file__).parents[1]), MPLCONFIGDIR=str(cwd))
    return subprocess.run(
        [sys.executable, str(EXAMPLE), *map(str, arguments)], env=env, capture_output=True, text=True, cwd=cwd
    )


def test_activity_plot_of_a_stream(progressive, tmp_path):
    result = run_example(progressive.path, "-o", tmp_path / "a.png", "--top", 4, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    pictures = len(progressive.reference.frames)
    # The user data of the stream changes at Gate 0, 10, ... 40.
    expected = f"{tmp_path / 'a.png'}: {pictures} pictures, 5 user-data change(s), the 4 most active shown"
    assert result.stdout.strip() == expected
    width, height = png_size(tmp_path / "a.png")
    assert width > 600 and height > 400


def test_activity_of_a_bad_file_is_a_message(tmp_path):
    (tmp_path / "bad.kst").write_bytes(b"not a stream")
    result = run_example(tmp_path / "bad.kst", cwd=tmp_path)
    assert result.returncode == 2
    expected = f"activity.py: {tmp_path / 'bad.kst'}: not a Kestrova stream file (no KESTROVA header)"
    assert result.stderr.strip() == expected
