"""Many decoders on threads at once (ctypes lets go of the GIL around
Decode): each gives the pictures that one decoder alone gives."""

import hashlib
import threading
from concurrent.futures import ThreadPoolExecutor

from conftest import packets_of

import kestrova


def digests(packets, width, height, barrier=None):
    out = []
    with kestrova.Decoder(width, height) as d:
        if barrier is not None:
            barrier.wait()  # every decoder open before any decodes
        for q in packets:
            p = d.decode(q)
            if p is not None:
                out.append(hashlib.sha1(p.yuv420p).hexdigest())
        out.extend(hashlib.sha1(p.yuv420p).hexdigest() for p in d.drain())
    return out


def test_decoders_on_threads_equal_one_alone(progressive, interlaced):
    streams = [(packets_of(s.path), s.width, s.height) for s in (progressive, interlaced)]
    alone = [digests(*s) for s in streams]
    assert [len(a) for a in alone] == [len(progressive.reference.frames), len(interlaced.reference.frames)]
    threads = 16
    barrier = threading.Barrier(threads)
    with ThreadPoolExecutor(threads) as pool:
        runs = [pool.submit(digests, *streams[i % 2], barrier) for i in range(threads)]
        for i, run in enumerate(runs):
            assert run.result(timeout=120) == alone[i % 2], f"thread {i}"


def test_one_decoder_shared_by_threads_takes_one_call_at_a_time(progressive):
    # The decoder's own lock keeps calls on one handle from overlapping, as
    # kestrova.h asks: the packets go in in some order, none lost, no crash.
    packets = packets_of(progressive.path)
    with kestrova.Decoder(176, 144) as d:
        with ThreadPoolExecutor(8) as pool:
            list(pool.map(d.decode, packets))
        list(d.drain())
        assert d.packets == len(packets)


def test_a_decoder_closed_while_another_thread_decodes(progressive):
    packets = packets_of(progressive.path)
    d = kestrova.Decoder(176, 144)
    errors = []

    def feed():
        try:
            for q in packets * 4:
                d.decode(q)
        except kestrova.KestrovaError as e:
            errors.append(str(e))

    t = threading.Thread(target=feed)
    t.start()
    d.close()
    t.join()
    assert errors in ([], ["the decoder is closed"])
