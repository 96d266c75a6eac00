"""Bad input: truncated, damaged and garbage stream files, refused packets,
bad sizes and paths. Exceptions with kestrova-decode's messages, never a
crash; ./test.sh runs this file once more under AddressSanitizer with the
module's asan build."""

import pathlib
import random
import warnings

import numpy as np
import pytest
from conftest import packets_of, read_y4m, run, tool

import kestrova

PREFIX = "kestrova-decode: "


def offsets(data):
    at, found = 32, []
    while at + 32 <= len(data):
        found.append(at)
        at += int.from_bytes(data[at + 4 : at + 8], "little")
    return found


def put32(data, at, value):
    data[at : at + 4] = (value & 0xFFFFFFFF).to_bytes(4, "little")


def cut_in_last_packet(d, o):
    return d[:-100]


def cut_in_a_header(d, o):
    return d[: o[10] + 10]


def garbage_between_packets(d, o):
    return d[: o[5]] + bytes(random.Random(5).randrange(256) for _ in range(1000)) + d[o[5] :]


def no_sync_word(d, o):
    d[o[7]] = ord("X")
    return d


def huge_length_field(d, o):
    put32(d, o[9] + 4, 0x7FFFFFFF)
    return d


def negative_length_field(d, o):
    put32(d, o[9] + 4, -40)
    return d


def length_beyond_the_next_packet(d, o):
    put32(d, o[3] + 4, o[5] - o[3] + 7)
    return d


def fields_that_do_not_add_up(d, o):
    put32(d, o[11] + 20, int.from_bytes(d[o[11] + 20 : o[11] + 24], "little") + 1)
    return d


def many_damaged_stretches(d, o):
    # More than the 20 that are reported one by one: every other packet's
    # length field is bad, its sync word kept.
    for at in o[1:-1:2]:
        put32(d, at + 4, 5)
    return d


def version_1_with_damage(d, o):
    # A version 1 file: no sync words, and its reading ends at the first damage.
    put32(d, 8, 1)
    for at in o:
        d[at : at + 4] = bytes(4)
    put32(d, o[20] + 4, 5)
    return d


def only_garbage_after_the_header(d, o):
    return d[:32] + bytes(random.Random(7).randrange(256) for _ in range(5000))


DAMAGED = [
    cut_in_last_packet,
    cut_in_a_header,
    garbage_between_packets,
    no_sync_word,
    huge_length_field,
    negative_length_field,
    length_beyond_the_next_packet,
    fields_that_do_not_add_up,
    many_damaged_stretches,
    version_1_with_damage,
    only_garbage_after_the_header,
]


def tool_decoding(path, tmp_path):
    y4m = tmp_path / "tool.y4m"
    csv_path = tmp_path / "tool.csv"
    result = run(f"'{tool('kestrova-decode')}' '{path}' -y -q -o '{y4m}' --frame-log '{csv_path}'")
    frames = read_y4m(y4m)[0] if y4m.exists() and y4m.stat().st_size else []
    lines = [line[len(PREFIX) :] for line in result.stderr.splitlines() if line.startswith(PREFIX)]
    marks = [line.split(",")[7] for line in csv_path.read_text().splitlines()[1:]] if csv_path.exists() else []
    return result.returncode, lines, frames, marks


@pytest.mark.parametrize("damage", DAMAGED, ids=lambda f: f.__name__)
def test_damage_gives_kestrova_decodes_messages_and_marks(progressive, tmp_path, damage):
    data = bytearray(pathlib.Path(progressive.path).read_bytes())
    path = str(tmp_path / "damaged.kst")
    pathlib.Path(path).write_bytes(damage(data, offsets(data)))
    status, tool_lines, tool_frames, tool_marks = tool_decoding(path, tmp_path)
    assert status in (2, 3)

    # Warned: every line the tool gives, in its order, the end's included.
    lines, frames, marks = [], [], []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            with kestrova.open(path, damage="warn") as s:
                for p in s:
                    frames.append(p.yuv420p.tobytes())
                    marks.append("1" if p.after_damage else "0")
        except kestrova.StreamFileError as e:
            lines.append(str(e))
    lines[:0] = [str(w.message) for w in caught if issubclass(w.category, kestrova.DamageWarning)]
    assert lines == tool_lines
    assert frames == tool_frames
    assert marks == tool_marks

    # Raised: one DamageError for each stretch, then the pictures after it.
    errors, count = [], 0
    s = kestrova.open(path)
    while True:
        try:
            for _ in s:
                count += 1
            break
        except kestrova.DamageError as e:
            errors.append(e)
        except kestrova.StreamFileError:
            break
    assert [str(e) for e in errors][:20] == [line for line in tool_lines if " damage at offset " in line]
    assert count == len(tool_frames)
    assert all(e.path == path and e.damage in s.damage for e in errors)
    assert len(errors) == len(s.damage) > 0


@pytest.mark.parametrize(
    "content, message",
    [
        (b"", "not a Kestrova stream file (no KESTROVA header)"),
        (b"KESTROVA\x02\0\0\0", "not a Kestrova stream file (no KESTROVA header)"),
        (b"KESTREL!" + bytes(24), "not a Kestrova stream file (no KESTROVA header)"),
        (b"KESTROVA\x03" + bytes(23), "unsupported stream file version 3"),
        (b"KESTROVA\x02\0\0\0" + bytes(8) + bytes(12), "bad picture size or frame rate in the file header"),
        (b"KESTROVA\x02\0\0\0" + (20000).to_bytes(4, "little") + bytes(4) + b"\x19\0\0\0\x01\0\0\0" + bytes(4),
         "bad picture size or frame rate in the file header"),
        (
            b"KESTROVA\x02\0\0\0\xb0\0\0\0\x90\0\0\0\x19\0\0\0\x01\0\0\0" + bytes(4),
            "the stream gave no picture (0 packet(s) decoded)",
        ),
    ],
    ids=["empty", "short", "magic", "version", "rate", "size", "no packets"],
)
def test_bad_files_give_the_tools_message(tmp_path, content, message):
    path = tmp_path / "bad.kst"
    path.write_bytes(content)
    status, tool_lines, _, _ = tool_decoding(path, tmp_path)
    with pytest.raises(kestrova.StreamFileError) as caught:
        with kestrova.open(str(path)) as s:
            list(s)
    assert str(caught.value) == f"{path}: {message}"
    assert tool_lines == [str(caught.value)] and status == 2


def test_a_bad_path_gives_the_tools_message(tmp_path):
    path = str(tmp_path / "missing" / "x.kst")
    status, tool_lines, _, _ = tool_decoding(path, tmp_path)
    with pytest.raises(kestrova.StreamFileError) as caught:
        kestrova.open(path)
    assert tool_lines == [str(caught.value)] == [f"{path}: No such file or directory"]
    assert caught.value.path == path


def header(frame_len, video_len=0, frames=0, frame_size=0):
    h = bytearray(32)
    h[0:4] = b"KPKT"
    put32(h, 4, frame_len)
    put32(h, 20, video_len)
    h[24:26] = frames.to_bytes(2, "little")
    h[26:28] = frame_size.to_bytes(2, "little")
    h[28] = 2
    return h


@pytest.mark.parametrize(
    "packet, error, match",
    [
        (b"", kestrova.PacketError, "a packet of 0 bytes"),
        (bytes(31), kestrova.PacketError, "a packet of 31 bytes is shorter than its 32-byte header"),
        (header(0x7FFFFFFF) + bytes(32), kestrova.PacketError, "length field 2147483647 exceeds its 64 bytes"),
        (header(0x200000) + bytes(0x200000 - 32), kestrova.PacketError, "0x200000 or more"),
        (header(64, 0xFFFFFFFF) + bytes(32), kestrova.PacketError, "video length 4294967295 reaches beyond its 64"),
        (header(64, 33) + bytes(32), kestrova.PacketError, "video length 33 reaches beyond"),
        (memoryview(bytes(128))[::2], TypeError, "contiguous"),
        ("text", TypeError, ""),
    ],
    ids=["empty", "short", "huge length", "length limit", "huge video", "video beyond", "strided", "str"],
)
def test_refused_packets_raise(packet, error, match):
    with kestrova.Decoder(176, 144) as d:
        with pytest.raises(error, match=match):
            d.decode(packet)
        assert d.packets == 0


@pytest.mark.parametrize(
    "packet",
    [
        header(-40) + bytes(32),  # the module takes a negative length field
        header(64, 0, 100, 320) + bytes(32),  # audio announced beyond the packet
        header(32),  # a header alone
        header(64, 32) + b"\0\0\0\x01" + bytes(28),  # a start code and nothing
    ],
    ids=["negative length", "audio beyond", "header only", "empty NAL"],
)
def test_odd_packets_the_module_takes(packet):
    with kestrova.Decoder(176, 144) as d:
        assert d.decode(packet) is None
        assert list(d.drain()) == []


def test_garbage_video_and_sound_never_crash(progressive):
    packets = packets_of(progressive.path)
    rng = random.Random(30)
    for seed in range(3):
        with kestrova.Decoder(176, 144) as d:
            for q in packets:
                q = bytearray(q)
                for _ in range(1 + seed * 4):  # bytes changed after the header
                    q[rng.randrange(32, len(q))] = rng.randrange(256)
                for p in [d.decode(q), *([] if rng.random() < 0.9 else d.drain())]:
                    if p is not None:
                        assert p.yuv420p.size == p.width * p.height + 2 * (p.width // 2) * (p.height // 2)
            list(d.drain())
        with kestrova.Decoder(176, 144) as d:
            for _ in range(40):
                n = rng.randrange(0, 3000)
                q = header(32 + n, n) + bytes(rng.randrange(256) for _ in range(n))
                d.decode(q)
            list(d.drain())


@pytest.mark.parametrize(
    "size, error",
    [
        ((0, 144), ValueError),
        ((176, -1), ValueError),
        ((2**31, 144), ValueError),
        ((176.0, 144), TypeError),
        (("176", 144), TypeError),
        ((0x7FFFFFFF, 0x7FFFFFFF), kestrova.ModuleError),
    ],
)
def test_bad_sizes_raise(size, error):
    with pytest.raises(error):
        kestrova.Decoder(*size)


def test_numpy_sizes_are_sizes():
    with kestrova.Decoder(np.int64(176), np.uint16(144)) as d:
        assert (d.width, d.height) == (176, 144)
