"""kestrova.open(): stream files to pictures, equal to kestrova-decode's."""

import os
import pathlib
import sys
import threading
import time

import pytest
from conftest import log_row, must, packets_of, tool

import kestrova


def decode_all(source, **options):
    with kestrova.open(source, **options) as s:
        return [(p.yuv420p.tobytes(), log_row(p)) for p in s]


def test_pictures_and_frame_log_equal_kestrova_decode(stream):
    got = decode_all(stream.path)
    ref = stream.reference
    assert len(got) == len(ref.frames) > 0
    for i, ((data, row), frame, logged) in enumerate(zip(got, ref.frames, ref.log)):
        assert data == frame, f"picture {i}"
        assert row == logged, f"picture {i}"


def test_interlaced_stream_gives_assembled_frames(interlaced):
    with kestrova.open(interlaced.path) as s:
        pictures = list(s)
    kinds = {p.kind for p in pictures}
    assert kestrova.Kind.FIELD_PAIR in kinds
    # Whole frames of both fields' rows, as many as the source had.
    assert all((p.width, p.height) == (352, 288) for p in pictures)
    assert len(pictures) == 10


def test_planes_and_rgb_views_of_one_picture(progressive):
    with kestrova.open(progressive.path) as s:
        p = next(iter(s))
    w, h = p.width, p.height
    assert p.y.shape == (h, w) and p.u.shape == p.v.shape == (h // 2, w // 2)
    assert p.y.dtype == p.u.dtype == p.v.dtype == "uint8"
    frame = progressive.reference.frames[0]
    assert p.y.tobytes() == frame[: w * h]
    assert p.u.tobytes() == frame[w * h : w * h + w * h // 4]
    assert p.v.tobytes() == frame[w * h + w * h // 4 :]
    rgb = p.to_rgb()
    assert rgb.shape == (h, w, 3) and rgb.dtype == "uint8"


def test_user_data_and_timestamps_follow_the_packets(progressive):
    with kestrova.open(progressive.path) as s:
        pictures = list(s)
    texts = [p.user_text for p in pictures]
    assert texts[0] == "Gate 0" and texts[-1] == "Gate 40"
    assert {p.user_values for p in pictures} == {(3, 4)}
    times = [p.time_ms for p in pictures]
    assert times == sorted(times) and times[0] == 0 and times[1] == 40


def test_sound_is_every_packet_decoded_once(progressive, media):
    # G.711 A-law: one byte a sample. The sound the pictures carry, and what
    # is left after the last, is every audio frame of the file, decoded as
    # ffmpeg decodes A-law.
    alaw = b"".join(f for p in kestrova.StreamReader(progressive.path) for f in p.audio_frames)
    (media / "sound.alaw").write_bytes(alaw)
    must(
        f"ffmpeg -nostdin -y -loglevel error -f alaw -ar 8000 -ac 1 -i '{media}/sound.alaw' "
        f"-f s16le '{media}/sound.pcm'"
    )
    with kestrova.open(progressive.path) as s:
        pieces = [p.audio for p in s]
        rest = s.take_audio()
    assert {a.coder for a in pieces if a} == {2}
    pcm = b"".join(a.data for a in pieces) + rest.data
    assert pcm == (media / "sound.pcm").read_bytes()
    assert pieces[0].pcm.dtype == "int16"


@pytest.mark.parametrize("codec, coder, rate", [("aac", 5, 16000), ("g711u", 3, 8000), ("pcm", 1, 8000)])
def test_sound_format_is_the_audio_librarys(progressive, media, tmp_path, codec, coder, rate):
    must(f"'{tool('kestrova-pack')}' '{media}/progressive.mp4' -o '{tmp_path}/s.kst' -q --audio {codec}")
    with kestrova.open(tmp_path / "s.kst") as s:
        sound = [p.audio for p in s if p.audio]
    assert sound and {(a.coder, a.rate, a.channels) for a in sound} == {(coder, rate, 1)}
    seconds = sum(len(a.pcm) for a in sound) / rate
    assert 1.5 < seconds < 2.5  # about the recording's 2 s


def test_a_pipe_gives_the_same_pictures(progressive):
    r, w = os.pipe()
    data = pathlib.Path(progressive.path).read_bytes()

    def write():
        with os.fdopen(w, "wb") as f:
            for i in range(0, len(data), 1000):
                f.write(data[i : i + 1000])

    writer = threading.Thread(target=write)
    writer.start()
    with os.fdopen(r, "rb") as f:
        got = decode_all(f)
    writer.join()
    assert [d for d, _ in got] == progressive.reference.frames


def test_follow_reads_a_file_as_it_grows(progressive, tmp_path):
    data = pathlib.Path(progressive.path).read_bytes()
    packets = packets_of(progressive.path)
    growing = tmp_path / "growing.kst"
    growing.write_bytes(data[:32])
    stream = kestrova.open(growing, follow=True)

    def write():
        with open(growing, "ab") as f:
            for i in range(0, len(packets), 7):
                # A packet written in two halves is taken once it is whole.
                chunk = b"".join(packets[i : i + 7])
                f.write(chunk[: len(chunk) // 2])
                f.flush()
                time.sleep(0.03)
                f.write(chunk[len(chunk) // 2 :])
                f.flush()
                time.sleep(0.03)
        time.sleep(0.2)
        stream.stop()

    writer = threading.Thread(target=write)
    writer.start()
    with stream:
        got = [p.yuv420p.tobytes() for p in stream]
    writer.join()
    assert got == progressive.reference.frames
    assert stream.damage == []


def test_follow_reports_a_file_that_became_shorter(progressive, tmp_path):
    data = pathlib.Path(progressive.path).read_bytes()
    growing = tmp_path / "replaced.kst"
    growing.write_bytes(data)
    stream = kestrova.open(growing, follow=True)
    it = iter(stream)
    next(it)
    growing.write_bytes(data[:32])  # a new recording under the same name
    with pytest.raises(kestrova.StreamFileError, match="the file became shorter while it was followed"):
        for _ in it:
            pass


def test_follow_refuses_a_pipe():
    r, w = os.pipe()
    os.write(w, b"KESTROVA")
    os.close(w)
    with os.fdopen(r, "rb") as f, pytest.raises(kestrova.StreamFileError, match="a pipe needs no follow"):
        kestrova.open(f, follow=True)


def test_size_overrides_the_file_header(progressive, tmp_path):
    # A file whose header gives no size needs one.
    data = bytearray(pathlib.Path(progressive.path).read_bytes())
    data[12:20] = bytes(8)
    unsized = tmp_path / "unsized.kst"
    unsized.write_bytes(data)
    with pytest.raises(kestrova.StreamFileError, match="gives no picture size"):
        kestrova.open(unsized)
    assert [d for d, _ in decode_all(unsized, size=(176, 144))] == progressive.reference.frames


def test_reader_gives_the_packets_and_file_header(progressive):
    with kestrova.StreamReader(progressive.path) as r:
        info = r.info
        packets = list(r)
    assert (info.width, info.height, info.fps, info.version) == (176, 144, 25, 2)
    assert [p.raw for p in packets] == packets_of(progressive.path)
    first = packets[0]
    assert first.offset == 32 and first.timestamp >= 1 and first.audio_coder == 2
    assert first.raw[32 : 32 + len(first.video)] == first.video


def test_version_matches_the_header():
    header = (pathlib.Path(__file__).parents[2] / "include" / "kestrova" / "kestrova.h").read_text()
    assert f'#define KESTROVA_VERSION_STRING "{kestrova.__version__}"' in header


def test_kestrova_pack_on_a_pipe_into_open(tmp_path, progressive, media):
    # kestrova-pack writing to standard output, read by open("-") in a child.
    script = (
        "import kestrova\n"
        "with kestrova.open('-') as s:\n"
        "    print(sum(1 for _ in s))\n"
    )
    (tmp_path / "count.py").write_text(script)
    result = must(
        f"'{tool('kestrova-pack')}' '{media}/progressive.mp4' -o - -q --audio none | "
        f"PYTHONPATH='{pathlib.Path(kestrova.__file__).parents[1]}' '{sys.executable}' '{tmp_path}/count.py'"
    )
    assert int(result.stdout) == len(progressive.reference.frames)
