"""Kestrova for Python: camera packets and stream files to numpy pictures.

    import kestrova

    with kestrova.open("camera.kst") as stream:
        for picture in stream:
            print(picture.index, picture.time_ms, picture.y.mean(), picture.user_text)

:func:`open` decodes a stream file (docs/stream-file.md) through the module;
:class:`Decoder` decodes a client's own packets, one per call. The module
(libKestrova.so, Kestrova.dll) is loaded through ctypes: see :func:`load`.
"""

from ._library import load
from .decoder import Audio, Decoder, Kind, Picture
from .errors import DamageError, DamageWarning, KestrovaError, ModuleError, PacketError, StreamFileError
from .streamfile import Damage, FileInfo, Packet, StreamFile, StreamReader, open, parse_packet

__version__ = "1.0.0"

__all__ = [
    "Audio",
    "Damage",
    "DamageError",
    "DamageWarning",
    "Decoder",
    "FileInfo",
    "KestrovaError",
    "Kind",
    "ModuleError",
    "Packet",
    "PacketError",
    "Picture",
    "StreamFile",
    "StreamFileError",
    "StreamReader",
    "load",
    "open",
    "parse_packet",
]
