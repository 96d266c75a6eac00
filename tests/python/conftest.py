"""Fixtures of the Python package's tests: the package from the tree, the
module from a build tree, and test streams made with ffmpeg, x264 and
kestrova-pack, with kestrova-decode's decoding of each as the reference.

KESTROVA_LIBRARY_DIR names the module's folder (default: build/lib) and
KESTROVA_TOOLS_DIR the tools' (default: build/bin); the asan run points the
first at the asan build and preloads its ASan run-time, which the programs
that these fixtures start do not get.
"""

import csv
import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
os.environ.setdefault("KESTROVA_LIBRARY_DIR", str(ROOT / "build" / "lib"))
TOOLS = pathlib.Path(os.environ.get("KESTROVA_TOOLS_DIR", ROOT / "build" / "bin"))


def tool_environment():
    # The programs run as a user runs them: without the sanitizer run-time
    # that the asan run preloads into this interpreter.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    env["BRANTEL_LOG_FILE"] = os.devnull
    return env


def run(command, **kwargs):
    """Runs a shell command; its result (check=False)."""
    return subprocess.run(
        command, shell=True, env=tool_environment(), capture_output=True, text=True, check=False, **kwargs
    )


def must(command):
    result = run(command)
    assert result.returncode == 0, f"{command}\n{result.stderr}"
    return result


def tool(name):
    return str(TOOLS / name)


@dataclasses.dataclass
class Decoded:
    """kestrova-decode's decoding of a stream file: the reference."""

    returncode: int
    stderr: str
    frames: list  # the Y4M frames' bytes
    frame_bytes: int
    log: list  # the frame log's rows (dicts of strings)


def read_y4m(path):
    data = pathlib.Path(path).read_bytes()
    end = data.index(b"\n")
    fields = data[:end].split()
    assert fields[0] == b"YUV4MPEG2"
    width = int(next(f[1:] for f in fields if f.startswith(b"W")))
    height = int(next(f[1:] for f in fields if f.startswith(b"H")))
    size = width * height + 2 * (width // 2) * (height // 2)
    frames, pos = [], end + 1
    while pos < len(data):
        assert data[pos : pos + 6] == b"FRAME\n"
        frames.append(data[pos + 6 : pos + 6 + size])
        pos += 6 + size
    return frames, size


def decode_with_tool(stream, work):
    """kestrova-decode's Y4M and frame log of a stream file."""
    work = pathlib.Path(work)
    y4m, log = work / (pathlib.Path(stream).stem + ".y4m"), work / (pathlib.Path(stream).stem + ".csv")
    result = run(f"'{tool('kestrova-decode')}' '{stream}' -y -q -o '{y4m}' --frame-log '{log}'")
    frames, size = read_y4m(y4m) if y4m.exists() and y4m.stat().st_size else ([], 0)
    with open(log, newline="") as f:
        rows = list(csv.DictReader(f))
    return Decoded(result.returncode, result.stderr, frames, size, rows)


@dataclasses.dataclass
class Stream:
    path: pathlib.Path
    width: int
    height: int
    reference: Decoded


def _have_media_tools():
    return all(shutil.which(p) for p in ("ffmpeg", "x264")) and os.access(tool("kestrova-pack"), os.X_OK)


@pytest.fixture(scope="session")
def media(tmp_path_factory):
    if not _have_media_tools():
        pytest.skip("ffmpeg, x264 and a built kestrova-pack are needed")
    return tmp_path_factory.mktemp("media")


def packed(media, name, width, height, pack_arguments):
    """A stream file made by kestrova-pack, with kestrova-decode's decoding."""
    kst = media / f"{name}.kst"
    must(f"'{tool('kestrova-pack')}' {pack_arguments} -o '{kst}' -y -q")
    reference = decode_with_tool(kst, media)
    assert reference.returncode == 0, reference.stderr
    return Stream(kst, width, height, reference)


@pytest.fixture(scope="session")
def progressive(media):
    """176x144 H.264 with B-frames and G.711 A-law sound, 2 s, with user data
    that changes every 10 access units."""
    rec = media / "progressive.mp4"
    must(
        "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25:duration=2 "
        "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -t 2 "
        f"-c:v libx264 -bf 2 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k '{rec}'"
    )
    arguments = f"'{rec}' --audio g711a --user-text 'Gate {{frame}}' --user-values 3,4 --user-every 10"
    return packed(media, "progressive", 176, 144, arguments)


@pytest.fixture(scope="session")
def interlaced(media):
    """352x288 field-coded H.264 (x264 --interlaced, top field first) woven
    from a 50 Hz source, so that its fields differ; without sound."""
    video = media / "interlaced.264"
    must(
        "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=352x288:rate=50 "
        "-vf tinterlace=mode=interleave_top,setfield=tff -frames:v 10 -pix_fmt yuv420p -f yuv4mpegpipe - | "
        f"x264 --quiet --demuxer y4m --interlaced --tff --bframes 2 -o '{video}' -"
    )
    arguments = f"--video '{video}' --user-data 0:1:2:first --user-data 4:7:8:later"
    return packed(media, "interlaced", 352, 288, arguments)


@pytest.fixture(scope="session", params=["progressive", "interlaced"])
def stream(request):
    return request.getfixturevalue(request.param)


def packets_of(path):
    """The packets of a well-formed stream file, split by their length
    fields alone (as a client holding its own packets has them)."""
    data = pathlib.Path(path).read_bytes()
    packets, at = [], 32
    while at + 32 <= len(data):
        n = int.from_bytes(data[at + 4 : at + 8], "little")
        packets.append(data[at : at + n])
        at += n
    return packets


def log_row(picture):
    """A picture as kestrova-decode's frame log writes it."""
    return {
        "index": str(picture.index),
        "packet": str(picture.packet),
        "time_ms": "" if picture.time_ms is None else str(picture.time_ms),
        "kind": str(picture.kind),
        "width": str(picture.width),
        "height": str(picture.height),
        "bytes": str(picture.yuv420p.size),
        "after_damage": "1" if picture.after_damage else "0",
        "user_text": picture.user_text,
        "value1": str(picture.user_values[0]),
        "value2": str(picture.user_values[1]),
    }
