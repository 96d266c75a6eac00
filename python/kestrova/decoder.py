"""One decoder instance of the module, and the pictures and sound it hands out."""

import ctypes
import enum
import operator
import threading
import weakref

import numpy as np

from . import _library
from ._records import FRAME_LEN_LIMIT, HEADER_BYTES, DecodeOutput
from .errors import KestrovaError, PacketError

_INT32_MAX = 0x7FFFFFFF
# Drains in one drain(): as many as kestrova-decode asks for at the end of a stream.
_DRAIN_LIMIT = 1024


class Kind(str, enum.Enum):
    """How a picture came out of the module (the words of kestrova-decode's frame log)."""

    FRAME = "frame"  # a frame picture of a packet
    FIELD_PAIR = "field pair"  # two fields, deinterlaced and assembled into a frame of 2H rows
    DRAINED = "drained"  # handed out by the drain after the last packet

    def __str__(self):
        return self.value


class Audio:
    """Decoded sound: the module's audio blocks back to back.

    `data` holds the bytes as the audio library decoded them; `pcm` the same
    as numpy int16 samples (channels interleaved), since every codec of
    libTonivale decodes to 16-bit little-endian PCM, or None when the bytes
    are not a whole number of samples. `coder` is the codec id of the packets
    (their ``u8ACoder``), None when there is no sound; `rate` and `channels`
    what the audio library says that codec decodes to, None when it does
    not say.
    """

    __slots__ = ("data", "coder", "rate", "channels")

    def __init__(self, data=b"", coder=None, rate=None, channels=None):
        self.data = bytes(data)
        self.coder = coder
        self.rate = rate
        self.channels = channels

    @property
    def pcm(self):
        if len(self.data) % 2:
            return None
        return np.frombuffer(self.data, dtype="<i2").astype(np.int16, copy=False)

    def __len__(self):
        return len(self.data)

    def __bool__(self):
        return bool(self.data)

    def __repr__(self):
        return f"Audio({len(self.data)} bytes, coder={self.coder}, rate={self.rate}, channels={self.channels})"


class Picture:
    """A picture the module handed out, planar YUV 4:2:0.

    `yuv420p` is the whole picture as one 1-D uint8 array in the module's
    layout (the Y plane, then U, then V, rows packed); `y`, `u` and `v` are
    2-D views of its planes (height x width, then height//2 x width//2).
    By default the bytes are a copy of their own. Made with ``copy=False``
    they are read-only views into the module's picture buffer: valid only
    until the next call on the same decoder (``decode``, the next drained
    picture, ``close``); after that they show another picture, or, once the
    decoder is closed, memory that is no longer there.
    """

    __slots__ = (
        "yuv420p",
        "width",
        "height",
        "kind",
        "timestamp",
        "user_bytes",
        "user_values",
        "audio",
        "index",
        "packet",
        "after_damage",
        "copied",
    )

    def __init__(self, yuv420p, width, height, kind, timestamp, user_bytes, user_values, audio, index, packet, copied):
        self.yuv420p = yuv420p
        self.width = width
        self.height = height  # rows of the frame: 2H for a field pair
        self.kind = kind
        self.timestamp = timestamp  # the module's: milliseconds + 1, 0 for none
        self.user_bytes = user_bytes
        self.user_values = user_values
        self.audio = audio
        self.index = index  # the picture's number on its decoder, from 0
        self.packet = packet  # the packet whose call handed it out (the last one for a drained picture)
        self.after_damage = False  # a damaged stretch or refused packet came since the picture before
        self.copied = copied

    @property
    def y(self):
        return self.yuv420p[: self.width * self.height].reshape(self.height, self.width)

    def _chroma(self, plane):
        w, h = self.width // 2, self.height // 2
        start = self.width * self.height + plane * w * h
        return self.yuv420p[start : start + w * h].reshape(h, w)

    @property
    def u(self):
        return self._chroma(0)

    @property
    def v(self):
        return self._chroma(1)

    @property
    def time_ms(self):
        """Milliseconds from the start of the stream, None without a timestamp."""
        return self.timestamp - 1 if self.timestamp else None

    @property
    def user_text(self):
        """The latest user-data text, as UTF-8 (undecodable bytes replaced)."""
        return self.user_bytes.decode("utf-8", errors="replace")

    def to_rgb(self):
        """The picture as an RGB array (height x width x 3, uint8).

        BT.601 limited range (Y 16..235, U and V 16..240), each chroma sample
        spread over its 2x2 pixels; numpy only.
        """
        h, w = self.height, self.width
        y = self.y.astype(np.int32) - 16
        cw, ch = w // 2, h // 2
        if cw == 0 or ch == 0:
            u = v = np.zeros((h, w), np.int32)
        else:
            rows = np.minimum(np.arange(h) // 2, ch - 1)
            cols = np.minimum(np.arange(w) // 2, cw - 1)
            u = self.u.astype(np.int32)[rows][:, cols] - 128
            v = self.v.astype(np.int32)[rows][:, cols] - 128
        # The coefficients scaled by 2^16 and rounded.
        luma = 76309 * y + 32768
        rgb = np.empty((h, w, 3), np.uint8)
        rgb[..., 0] = np.clip((luma + 104597 * v) >> 16, 0, 255)
        rgb[..., 1] = np.clip((luma - 25675 * u - 53279 * v) >> 16, 0, 255)
        rgb[..., 2] = np.clip((luma + 132201 * u) >> 16, 0, 255)
        return rgb

    def __repr__(self):
        return (
            f"Picture({self.width}x{self.height}, {self.kind.value}, index={self.index}, "
            f"timestamp={self.timestamp}, user={self.user_values + (self.user_text,)!r})"
        )


def _check_packet(view):
    # The module's own refusals, said in words; it would answer -1 to each.
    n = len(view)
    if n == 0:
        raise PacketError("a packet of 0 bytes (drain() takes the pictures the decoder still holds)")
    if n < HEADER_BYTES:
        raise PacketError(f"a packet of {n} bytes is shorter than its 32-byte header")
    declared = int.from_bytes(view[4:8], "little", signed=True)
    if declared > n:
        raise PacketError(f"the packet's length field {declared} exceeds its {n} bytes")
    if declared >= FRAME_LEN_LIMIT:
        raise PacketError(f"the packet's length field {declared} is 0x200000 or more")
    video = int.from_bytes(view[20:24], "little")
    if HEADER_BYTES + video > n:
        raise PacketError(f"the packet's video length {video} reaches beyond its {n} bytes")


def _size(value, name):
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not 1 <= value <= _INT32_MAX:
        raise ValueError(f"{name} {value} is not a picture size (1 to {_INT32_MAX})")
    return value


class _Instance:
    """What a decoder owns: the handle and its record. The finalizer releases it."""

    def __init__(self, width, height):
        self.lock = threading.Lock()
        self.out = DecodeOutput()
        self.handle = _library.open_instance(width, height)

    def close(self):
        with self.lock:
            if self.handle is not None:
                handle, self.handle = self.handle, None
                _library.close_instance(handle)


class Decoder:
    """One decoder instance of the module, for pictures of about width x height.

    The module is loaded and initialised with the first decoder of the
    process and cleaned up after the last one is closed. Use it as a context
    manager, or call :meth:`close`; a decoder that is collected is closed.

    Calls on one decoder are serialised by a lock of its own; decoders on
    different threads decode in parallel (ctypes lets go of the GIL for the
    module's call).
    """

    def __init__(self, width, height):
        self.width = _size(width, "width")
        self.height = _size(height, "height")
        self._instance = _Instance(self.width, self.height)
        self._finalizer = weakref.finalize(self, self._instance.close)
        self._pictures = 0
        self._packets = 0
        self._audio = []
        self._coder = None
        self._format = None  # (rate, channels), learnt from the first packet with sound

    @property
    def closed(self):
        return self._instance.handle is None

    @property
    def handle(self):
        """The module's handle of this instance (its slot, 0..127)."""
        self._check_open()
        return self._instance.handle

    @property
    def packets(self):
        """The packets decoded so far."""
        return self._packets

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Releases the instance; views of its pictures are no longer valid."""
        self._finalizer()

    def _check_open(self):
        if self._instance.handle is None:
            raise KestrovaError("the decoder is closed")

    def decode(self, packet, *, copy=True):
        """Decodes one packet (bytes, bytearray, memoryview or any buffer).

        Returns the picture it completes, or None (the first field of a pair,
        a packet that completes no picture). A packet the module refuses
        raises :class:`PacketError`. The sound of a packet that completes no
        picture comes with the next picture (see :meth:`take_audio`).
        """
        view = memoryview(packet)
        if not view.c_contiguous:
            raise TypeError("a packet must be one contiguous run of bytes, not a strided view")
        if view.ndim != 1 or view.format != "B":
            view = view.cast("B")
        _check_packet(view)
        data = np.frombuffer(view, dtype=np.uint8)
        instance = self._instance
        with instance.lock:
            self._check_open()
            out = instance.out
            # The module reads no more than the packet's length field, which
            # is below 0x200000: a longer buffer is passed as far as an
            # int32 reaches.
            result = _library.module().Decode(
                instance.handle, data.ctypes.data, min(len(data), _INT32_MAX), ctypes.byref(out)
            )
            packet_index = self._packets
            self._packets += 1
            if out.pucAudio and out.s32AudioLen > 0:
                self._audio.append(ctypes.string_at(out.pucAudio, out.s32AudioLen))
                self._learn_format(view)
            if result != 0:
                return None
            return self._picture(out, None, copy, packet_index)

    def drain(self, *, copy=True):
        """Yields the pictures the decoder still holds, one module call each.

        Each picture made with ``copy=False`` is valid until the next one is
        asked for.
        """
        for _ in range(_DRAIN_LIMIT):
            picture = self._drain_one(copy)
            if picture is None:
                return
            yield picture

    def _drain_one(self, copy):
        instance = self._instance
        with instance.lock:
            self._check_open()
            if _library.module().Decode(instance.handle, None, 0, ctypes.byref(instance.out)) != 0:
                return None
            return self._picture(instance.out, Kind.DRAINED, copy, max(self._packets - 1, 0))

    def _learn_format(self, view):
        # The codec of the sound, and its format for the codec of the packet's
        # first audio frame (AAC says it in that frame's header).
        coder = int(view[28])
        if coder == self._coder:
            return
        self._coder = coder
        start = HEADER_BYTES + int.from_bytes(view[20:24], "little")
        frame = view[start : start + int.from_bytes(view[26:28], "little")]
        self._format = _library.audio_format(coder, frame)

    def take_audio(self):
        """The sound decoded since the last picture (or the last take), which
        the next picture would carry; then there is none pending."""
        with self._instance.lock:
            return self._take_audio()

    def _take_audio(self):
        rate, channels = self._format if self._audio and self._format else (None, None)
        audio = Audio(b"".join(self._audio), self._coder if self._audio else None, rate, channels)
        self._audio.clear()
        return audio

    def _picture(self, out, kind, copy, packet_index):
        w, h, size = out.u32PicWidth, out.u32PicHeight, out.u32PicSize
        assembled = size == 3 * w * h
        rows = 2 * h if assembled else h
        # A record that does not describe a whole picture is not read.
        if not out.pucPicture or w == 0 or h == 0 or size != w * rows + 2 * (w // 2) * (rows // 2):
            return None
        buffer = (ctypes.c_uint8 * size).from_address(out.pucPicture)
        data = np.frombuffer(buffer, dtype=np.uint8)
        if copy:
            data = data.copy()
        else:
            data.flags.writeable = False
        if kind is None:
            kind = Kind.FIELD_PAIR if assembled else Kind.FRAME
        text = ctypes.string_at(ctypes.addressof(out) + DecodeOutput.szUserText.offset, 256).split(b"\0", 1)[0]
        picture = Picture(
            data,
            w,
            rows,
            kind,
            out.u32TimeStamp,
            text,
            (out.u32UserVal1, out.u32UserVal2),
            self._take_audio(),
            self._pictures,
            packet_index,
            copy,
        )
        self._pictures += 1
        return picture

    def __repr__(self):
        state = "closed" if self.closed else f"handle {self._instance.handle}"
        return f"Decoder({self.width}x{self.height}, {state})"
