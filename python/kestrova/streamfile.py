"""Kestrova stream files (docs/stream-file.md): the reader that resyncs after
damage, and a stream file decoded into pictures."""

import fractions
import io
import os
import stat
import sys
import threading
import time
import warnings

from .decoder import Audio, Decoder
from .errors import DamageError, DamageWarning, StreamFileError

FILE_HEADER_BYTES = 32
PACKET_HEADER_BYTES = 32
MAX_PACKET_BYTES = 0x1FFFFF  # the module refuses 0x200000 and more
SYNC_WORD = b"KPKT"
_MAGIC = b"KESTROVA"
_MAX_DIMENSION = 16384
_CHUNK = 1 << 16
_KEEP = 1 << 20  # bytes read past before they are let go of
_WAIT_SECONDS = 0.05
_DAMAGE_REPORTS = 20  # warnings, then one that says more were left unsaid


class FileInfo:
    """The file header: picture size (0: unknown), frame rate, version."""

    __slots__ = ("width", "height", "fps", "version")

    def __init__(self, width, height, fps, version):
        self.width = width
        self.height = height
        self.fps = fps  # a fractions.Fraction
        self.version = version

    def __repr__(self):
        return f"FileInfo({self.width}x{self.height}, {self.fps} fps, version {self.version})"


class Packet:
    """One packet of a stream file: `raw` is what Decode is given."""

    __slots__ = ("offset", "raw", "timestamp", "video", "audio_frames", "audio_frame_size", "audio_coder")

    def __init__(self, offset, raw, timestamp, video, audio_frames, audio_frame_size, audio_coder):
        self.offset = offset
        self.raw = raw
        self.timestamp = timestamp
        self.video = video
        self.audio_frames = audio_frames
        self.audio_frame_size = audio_frame_size
        self.audio_coder = audio_coder

    def __repr__(self):
        return f"Packet(offset={self.offset}, {len(self.raw)} bytes, timestamp={self.timestamp})"


class Damage:
    """A stretch of a stream file that holds no well-formed packet."""

    __slots__ = ("offset", "bytes", "what", "refused")

    def __init__(self, offset, length, what, refused):
        self.offset = offset  # file offset of its first byte
        self.bytes = length  # up to the next good packet or the end of the file
        self.what = what  # why the packet at `offset` was not taken
        self.refused = refused  # a whole packet with its header, whose fields do not add up

    def message(self, name):
        """The line kestrova-decode gives for it (without the program's name)."""
        return f"{name}: damage at offset {self.offset}: {self.what}; {self.bytes} bytes skipped"

    def __repr__(self):
        return f"Damage(offset={self.offset}, bytes={self.bytes}, what={self.what!r}, refused={self.refused})"


def _u16(b, at):
    return int.from_bytes(b[at : at + 2], "little")


def _u32(b, at):
    return int.from_bytes(b[at : at + 4], "little")


def _s32(b, at):
    return int.from_bytes(b[at : at + 4], "little", signed=True)


def parse_packet(raw):
    """Checks a packet's bytes and returns (timestamp, video, frames, frame
    size, coder); raises ValueError with kestrova-pack's words when they are
    not a well-formed packet. The sync word is not checked here."""
    n = len(raw)
    if n < PACKET_HEADER_BYTES:
        raise ValueError("packet shorter than its 32-byte header")
    declared = _s32(raw, 4)
    if declared < PACKET_HEADER_BYTES or declared > MAX_PACKET_BYTES or declared != n:
        raise ValueError(f"packet length field {declared} does not match the packet's {n} bytes")
    vlen, count, size = _u32(raw, 20), _u16(raw, 24), _u16(raw, 26)
    rest = n - PACKET_HEADER_BYTES
    if vlen > rest or count * size != rest - vlen:
        raise ValueError(
            f"packet's video length {vlen} and {count} audio frames of {size} bytes do not fill its "
            f"{rest} payload bytes"
        )
    video = bytes(raw[PACKET_HEADER_BYTES : PACKET_HEADER_BYTES + vlen])
    a = PACKET_HEADER_BYTES + vlen
    frames = [bytes(raw[a + i * size : a + (i + 1) * size]) for i in range(count)]
    return _u32(raw, 16), video, frames, size, raw[28]


def _name_of(source):
    if isinstance(source, (str, bytes, os.PathLike)):
        return os.fsdecode(source)
    name = getattr(source, "name", None)
    return name if isinstance(name, str) else "<stream>"


def _regular_size(f):
    # The size of a regular file; 0 for a pipe, a device or a file object
    # without a descriptor.
    try:
        st = os.fstat(f.fileno())
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return 0
    return st.st_size if stat.S_ISREG(st.st_mode) else 0


class StreamReader:
    """Reads a stream file front to back, from a file or a pipe: it never
    seeks and keeps in memory only the packet at hand and what a resync
    looks ahead.

    `source` is a path, ``"-"`` for standard input, or a binary file object
    (which stays the caller's to close). `follow` reads a file that is still
    being written, as ``tail -f`` does: at the end of the data it waits for
    more while ``follow()`` returns true (``True``: until :meth:`stop`).
    """

    def __init__(self, source, follow=False):
        self.name = _name_of(source)
        self._owned = None
        if isinstance(source, (str, bytes, os.PathLike)):
            if os.fsdecode(source) == "-":
                self._file = sys.stdin.buffer
            else:
                try:
                    self._owned = self._file = io.open(source, "rb")
                except OSError as e:
                    raise StreamFileError(f"{self.name}: {e.strerror}", self.name) from e
        else:
            self._file = source
        self._read = getattr(self._file, "read1", None) or self._file.read
        self._stop = threading.Event()
        if follow is True:
            self._follow = lambda: not self._stop.is_set()
        elif follow:
            self._follow = lambda: not self._stop.is_set() and follow()
        else:
            self._follow = None
        self._buffer = bytearray()
        self._base = 0
        self._ended = self._stopped = self._replaced = False
        self._error = None
        self._refused = False
        try:
            self.size = _regular_size(self._file)
            if follow and self.size == 0 and not self._is_regular():
                raise StreamFileError(f"{self.name}: follow reads a file that grows; a pipe needs no follow", self.name)
            self._open()
        except BaseException:
            self.close()
            raise

    def _is_regular(self):
        try:
            return stat.S_ISREG(os.fstat(self._file.fileno()).st_mode)
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            return False

    def _open(self):
        if not self._have(0, FILE_HEADER_BYTES) or self._at(0, 8) != _MAGIC:
            if self._error is not None:
                raise StreamFileError(f"{self.name}: {self._error}", self.name)
            raise StreamFileError(f"{self.name}: not a Kestrova stream file (no KESTROVA header)", self.name)
        h = self._at(0, FILE_HEADER_BYTES)
        version = _u32(h, 8)
        if version not in (1, 2):
            raise StreamFileError(f"{self.name}: unsupported stream file version {version}", self.name)
        width, height, num, den = _u32(h, 12), _u32(h, 16), _u32(h, 20), _u32(h, 24)
        if width > _MAX_DIMENSION or height > _MAX_DIMENSION or num == 0 or den == 0:
            raise StreamFileError(f"{self.name}: bad picture size or frame rate in the file header", self.name)
        self.info = FileInfo(width, height, fractions.Fraction(num, den), version)
        self.offset = FILE_HEADER_BYTES  # where the next packet is looked for

    @property
    def replaced(self):
        """Following ended because the file became shorter than what was
        read: it was cut or replaced by a new recording under the same name."""
        return self._replaced

    def stop(self):
        """Following ends at the next wait for data (from any thread)."""
        self._stop.set()

    def close(self):
        if self._owned is not None:
            self._owned.close()
            self._owned = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # The bytes of the input from offset _base on are in _buffer.
    def _data_end(self):
        return self._base + len(self._buffer)

    def _at(self, at, n):
        start = at - self._base
        return bytes(self._buffer[start : start + n])

    def _is_sync(self, at):
        start = at - self._base
        return self._buffer[start : start + 4] == SYNC_WORD

    def _have(self, at, n):
        # True once the bytes [at, at + n) are in the buffer, reading on as
        # needed; false when the input ends (or following stops) first.
        while self._data_end() < at + n:
            if self._ended or self._stopped:
                return False
            try:
                got = self._read(_CHUNK)
            except OSError as e:
                self._error = f"read failed: {e.strerror or e}"
                self._ended = True
                return False
            if got:
                self._buffer += got
                continue
            if self._follow is not None:
                if _regular_size(self._file) < self._data_end():  # what follows is another file's
                    self._replaced = self._ended = True
                    return False
                if not self._follow():
                    self._stopped = True
                    return False
                time.sleep(_WAIT_SECONDS)
                continue
            self._ended = True
            return False
        return True

    def _drop_before(self, at):
        # Moving the rest costs little once this much has gone by.
        if at - self._base < _KEEP:
            return
        del self._buffer[: at - self._base]
        self._base = at

    def _packet_at(self, at):
        # The packet at `at` when it is whole and well formed, else why not.
        self._refused = False
        if not self._have(at, PACKET_HEADER_BYTES):
            return None, self._error or "the file ends inside a packet header (cut short)"
        if self.info.version >= 2 and not self._is_sync(at):
            return None, "no sync word"
        declared = _s32(self._at(at + 4, 4), 0)
        if declared < PACKET_HEADER_BYTES or declared > MAX_PACKET_BYTES:
            return None, f"bad packet length {declared}"
        if not self._have(at, declared):
            return None, self._error or (
                f"the file ends inside the packet (cut short, or a wrong length {declared})"
            )
        raw = self._at(at, declared)
        try:
            fields = parse_packet(raw)
        except ValueError as e:
            self._refused = True
            return None, str(e)
        return Packet(at, raw, *fields), None

    def _resync(self, start):
        # The offset of the next packet after `start`, or the end of the data.
        if self.info.version < 2:  # no sync words: the rest is skipped
            at = start
            while self._have(at, 1):
                self._drop_before(at)
                at = self._data_end()
            return max(start, self._data_end())
        at = start
        while self._have(at, len(SYNC_WORD)):
            self._drop_before(at)
            k = self._buffer.find(SYNC_WORD[:1], at - self._base)
            if k < 0:
                at = self._data_end()
                continue
            at = self._base + k
            if not self._have(at, len(SYNC_WORD)) or not self._is_sync(at):
                at += 1
                continue
            # A candidate counts when it is a whole packet that the end of
            # the data or another sync word follows.
            packet, _ = self._packet_at(at)
            if packet is not None:
                end = at + len(packet.raw)
                if not self._have(end, 1) or (self._have(end, len(SYNC_WORD)) and self._is_sync(end)):
                    return at
            at += 1
        return max(start, self._data_end())

    def read(self):
        """The next :class:`Packet`, a :class:`Damage` for a stretch that holds
        none (reading goes on after it), or None at the end."""
        if not self._have(self.offset, 1):
            return None
        packet, why = self._packet_at(self.offset)
        if packet is not None:
            self.offset += len(packet.raw)
            self._drop_before(self.offset)
            return packet
        if self._stopped:  # following stopped inside a packet not yet whole
            return None
        refused = self._refused
        following = self._resync(self.offset + 1)
        damage = Damage(self.offset, following - self.offset, why, refused)
        self.offset = following
        return damage

    def __iter__(self):
        while True:
            item = self.read()
            if item is None:
                return
            yield item


class StreamFile:
    """A stream file through the module: iterating it yields its pictures.

    Made by :func:`kestrova.open`. The pictures come as kestrova-decode
    writes them: each packet's, then those the drain hands out after the
    last packet. Each picture's `audio` holds the sound decoded since the
    picture before; :meth:`take_audio` gives what came after the last one.
    """

    def __init__(self, source, *, size=None, follow=False, copy=True, damage="raise"):
        if damage not in ("raise", "warn", "skip"):
            raise ValueError(f"damage must be 'raise', 'warn' or 'skip', not {damage!r}")
        self._damage_mode = damage
        self._copy = copy
        self._reader = StreamReader(source, follow)
        self._decoder = None
        self._packets_at_end = 0
        self._phase = "packets"
        try:
            self.name = self._reader.name
            self.info = self._reader.info
            if size is None:
                size = (self.info.width, self.info.height)
            width, height = size
            if width == 0 or height == 0:
                raise StreamFileError(
                    f"{self.name}: the file gives no picture size; pass size=(width, height)", self.name
                )
            self._decoder = Decoder(width, height)
        except BaseException:
            self.close()
            raise
        self.damage = []  # every Damage met so far
        self.pictures = 0
        self._damage_since = False
        self._damage_pending = False
        self._drains = 0
        self._leftover = None
        self._lock = threading.Lock()

    @property
    def packets(self):
        """The packets decoded so far."""
        return self._decoder.packets if self._decoder is not None else self._packets_at_end

    def stop(self):
        """Following ends at the next wait for data (safe from any thread or a
        signal handler); the packets read are decoded and drained."""
        self._reader.stop()

    def take_audio(self):
        """The sound decoded since the last picture handed out."""
        if self._decoder is not None:
            return self._decoder.take_audio()
        audio, self._leftover = self._leftover, None
        return audio if audio is not None else Audio()

    def close(self):
        """Releases the decoder and closes the file (if it was opened here)."""
        if self._decoder is not None:
            self._packets_at_end = self._decoder.packets
            self._leftover = self._decoder.take_audio()
            self._decoder.close()
            self._decoder = None
        self._reader.close()
        self._phase = "done"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __iter__(self):
        return self

    def __next__(self):
        with self._lock:
            while True:
                if self._phase == "packets":
                    item = self._reader.read()
                    if item is None:
                        self._phase = "drain"
                    elif isinstance(item, Damage):
                        self._on_damage(item)
                    else:
                        # The mark goes with the packet after a stretch, as
                        # kestrova-decode's frame log has it.
                        self._damage_since = self._damage_since or self._damage_pending
                        self._damage_pending = False
                        picture = self._decoder.decode(item.raw, copy=self._copy)
                        if picture is not None:
                            return self._hand_out(picture)
                elif self._phase == "drain":
                    self._drains += 1
                    picture = self._decoder._drain_one(self._copy) if self._drains <= 1024 else None
                    if picture is None:
                        self._phase = "end"
                    else:
                        return self._hand_out(picture)
                elif self._phase == "end":
                    self._phase = "done"
                    self._finish()
                else:
                    raise StopIteration

    def _hand_out(self, picture):
        picture.after_damage = self._damage_since
        self._damage_since = False
        self.pictures += 1
        return picture

    def _on_damage(self, damage):
        self.damage.append(damage)
        self._damage_pending = True
        message = damage.message(self.name)
        if self._damage_mode == "raise":
            raise DamageError(message, self.name, damage)
        if self._damage_mode == "warn":
            if len(self.damage) <= _DAMAGE_REPORTS:
                warnings.warn(message, DamageWarning, stacklevel=3)
            elif len(self.damage) == _DAMAGE_REPORTS + 1:
                warnings.warn(f"{self.name}: more damage; only the summary counts it", DamageWarning, stacklevel=3)

    def _finish(self):
        packets = self._decoder.packets
        replaced = self._reader.replaced
        self.close()
        if replaced:
            raise StreamFileError(
                f"{self.name}: the file became shorter while it was followed (cut, or replaced by a new "
                "recording); what was read before is decoded",
                self.name,
            )
        if self.pictures == 0:
            raise StreamFileError(f"{self.name}: the stream gave no picture ({packets} packet(s) decoded)", self.name)
        if self.damage and self._damage_mode == "warn":
            warnings.warn(
                f"{self.name}: {len(self.damage)} damaged stretch(es) or refused packet(s) skipped; "
                "the intact packets were decoded",
                DamageWarning,
                stacklevel=3,
            )


def open(source, *, size=None, follow=False, copy=True, damage="raise"):  # noqa: A001 (as io.open)
    """Opens a stream file for decoding; iterate it for its pictures.

    `source`: a path, ``"-"`` for standard input, or a binary file object (a
    pipe too). `size`: (width, height) to open the decoder with, else the
    file header's. `follow`: read a file that is still being written (see
    :class:`StreamReader`), until :meth:`StreamFile.stop`. `copy`: False for
    pictures that are views into the module's buffer, valid until the next
    picture is asked for. `damage`: ``"raise"`` (a :class:`DamageError` at
    each damaged stretch, after which iterating goes on), ``"warn"`` (a
    :class:`DamageWarning`) or ``"skip"``; either way the stretches are in
    ``stream.damage`` and the next picture's ``after_damage`` is true.
    """
    return StreamFile(source, size=size, follow=follow, copy=copy, damage=damage)
