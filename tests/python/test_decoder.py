"""kestrova.Decoder fed a client's own packets: the same pictures as
kestrova-decode, views and copies, and the process-wide lifecycle."""

import numpy as np
import pytest
from conftest import log_row, packets_of

import kestrova
from kestrova import _library


def decode_by_hand(path, width, height, **options):
    pictures = []
    with kestrova.Decoder(width, height) as d:
        for packet in packets_of(path):
            p = d.decode(memoryview(packet), **options)
            if p is not None:
                pictures.append(p)
        pictures.extend(d.drain(**options))
    return pictures


def test_packets_by_hand_equal_kestrova_decode(stream):
    pictures = decode_by_hand(stream.path, stream.width, stream.height)
    assert [p.yuv420p.tobytes() for p in pictures] == stream.reference.frames
    assert [log_row(p) for p in pictures] == stream.reference.log


def words(packet):
    # The packet's bytes seen as 32-bit words (padded to a whole word).
    return memoryview(bytearray(packet) + bytes(-len(packet) % 4)).cast("I")


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8), words])
def test_every_buffer_type_is_a_packet(progressive, kind):
    pictures = []
    with kestrova.Decoder(176, 144) as d:
        for packet in packets_of(progressive.path):
            p = d.decode(kind(packet))
            if p is not None:
                pictures.append(p.yuv420p.tobytes())
        pictures.extend(p.yuv420p.tobytes() for p in d.drain())
    assert pictures == progressive.reference.frames


def test_a_view_changes_at_the_next_call_and_a_copy_does_not(progressive):
    frames = [np.frombuffer(f, np.uint8) for f in progressive.reference.frames]
    with kestrova.Decoder(176, 144) as d:
        pictures = [d.decode(q, copy=i % 2 == 0) for i, q in enumerate(packets_of(progressive.path)[:12])]
        pictures = [p for p in pictures if p is not None]
        views = [p for p in pictures if not p.copied]
        copies = [p for p in pictures if p.copied]
        assert views and copies
        # Every copy keeps its own picture; every view shows the buffer as
        # the last call left it, which is the last picture's.
        for p in copies:
            assert np.array_equal(p.yuv420p, frames[p.index]) and p.yuv420p.flags.writeable
        last = pictures[-1]
        for p in views:
            assert not p.yuv420p.flags.writeable
            assert np.array_equal(p.yuv420p, frames[last.index])
            assert np.array_equal(p.y, frames[last.index][: 176 * 144].reshape(144, 176))
        assert any(p.index != last.index for p in views)


def test_sound_of_a_packet_without_picture_comes_with_the_next(progressive):
    packets = packets_of(progressive.path)
    with kestrova.Decoder(176, 144) as d:
        carried = []
        for q in packets:
            p = d.decode(q)
            if p is not None:
                carried.append(len(p.audio))
        carried.extend(len(p.audio) for p in d.drain())
        carried.append(len(d.take_audio()))
    sent = sum(2 * int.from_bytes(q[24:26], "little") * int.from_bytes(q[26:28], "little") for q in packets)
    assert sum(carried) == sent  # A-law: two bytes of PCM for each byte


@pytest.mark.parametrize(
    "yuv, rgb",
    [
        ((16, 128, 128), (0, 0, 0)),
        ((235, 128, 128), (255, 255, 255)),
        ((126, 128, 128), (128, 128, 128)),
        ((81, 90, 240), (255, 0, 0)),
        ((145, 54, 34), (0, 255, 0)),
        ((41, 240, 110), (0, 0, 255)),
        ((0, 0, 0), (0, 135, 0)),
        ((255, 255, 255), (255, 125, 255)),
    ],
)
def test_rgb_is_bt601_limited_range(yuv, rgb):
    w, h = 5, 3  # odd sizes: the last column and row take the last chroma sample
    data = np.concatenate(
        [np.full(w * h, yuv[0]), np.full((w // 2) * (h // 2), yuv[1]), np.full((w // 2) * (h // 2), yuv[2])]
    ).astype(np.uint8)
    p = kestrova.Picture(data, w, h, kestrova.Kind.FRAME, 0, b"", (0, 0), kestrova.Audio(), 0, 0, True)
    out = p.to_rgb()
    assert out.shape == (h, w, 3)
    assert np.abs(out.astype(int) - np.array(rgb)).max() <= 1, out[0, 0]


def test_initial_and_cleanup_follow_the_decoders_open(progressive):
    packet = packets_of(progressive.path)[0]
    before = _library.decoders_open()
    a = kestrova.Decoder(176, 144)
    b = kestrova.Decoder(176, 144)
    assert a.handle != b.handle
    assert _library.decoders_open() == before + 2
    a.close()
    a.close()  # twice is once
    assert a.closed and not b.closed
    b.decode(packet)  # the module is still initialised for b
    with pytest.raises(kestrova.KestrovaError, match="the decoder is closed"):
        a.decode(packet)
    with pytest.raises(kestrova.KestrovaError, match="the decoder is closed"):
        list(a.drain())
    b.close()
    assert _library.decoders_open() == before
    # Cleanup ran after the last one: the next decoder starts the module anew.
    with kestrova.Decoder(176, 144) as c:
        c.decode(packet)
        assert _library.decoders_open() == before + 1
    # A decoder that is collected is closed.
    kestrova.Decoder(176, 144)
    assert _library.decoders_open() == before


def test_128_decoders_then_a_clear_error():
    before = _library.decoders_open()
    decoders = [kestrova.Decoder(64, 64) for _ in range(128 - before)]
    try:
        assert len({d.handle for d in decoders}) == 128 - before
        assert all(0 <= d.handle < 128 for d in decoders)
        with pytest.raises(kestrova.ModuleError, match="could not open a decoder for 64x64"):
            kestrova.Decoder(64, 64)
    finally:
        for d in decoders:
            d.close()
    assert _library.decoders_open() == before


def test_load_names_where_the_module_came_from():
    path = kestrova.load()
    assert path.endswith(_library.LIBRARY_NAMES) and "/" in path
    with pytest.raises(kestrova.ModuleError, match="already loaded from"):
        kestrova.load("/nonexistent")
