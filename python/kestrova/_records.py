"""The records of kestrova.h as ctypes structures, for both pointer widths."""

import ctypes

POINTER_BYTES = ctypes.sizeof(ctypes.c_void_p)

# The record keeps 832 bytes and szUserText at offset 568 whatever the width
# of a pointer: the reserved run makes up the difference.
_OUTPUT_RESERVED = 528 if POINTER_BYTES == 8 else 536

HEADER_BYTES = 32
# The module refuses a packet whose length field is this or more.
FRAME_LEN_LIMIT = 0x200000


class FrameHeader(ctypes.LittleEndianStructure):
    """The 32-byte head of every packet."""

    _fields_ = [
        ("au8Reserved0", ctypes.c_uint8 * 4),
        ("s32FrameLen", ctypes.c_int32),
        ("au8Reserved1", ctypes.c_uint8 * 8),
        ("u32TimeStamp", ctypes.c_uint32),
        ("u32VFrameLen", ctypes.c_uint32),
        ("u16AFrameNum", ctypes.c_uint16),
        ("u16AFrameSize", ctypes.c_uint16),
        ("u8ACoder", ctypes.c_uint8),
        ("au8Reserved2", ctypes.c_uint8 * 3),
    ]


class DecodeOutput(ctypes.Structure):
    """The 832-byte record that Decode fills (native byte order and alignment)."""

    _fields_ = [
        ("pucPicture", ctypes.c_void_p),
        ("u32PicSize", ctypes.c_uint32),
        ("u32PicWidth", ctypes.c_uint32),
        ("u32PicHeight", ctypes.c_uint32),
        ("u32PicReserved", ctypes.c_uint32),
        ("pucAudio", ctypes.c_void_p),
        ("s32AudioLen", ctypes.c_int32),
        ("u32TimeStamp", ctypes.c_uint32),
        ("au8Reserved", ctypes.c_uint8 * _OUTPUT_RESERVED),
        ("szUserText", ctypes.c_char * 256),
        ("u32UserVal1", ctypes.c_uint32),
        ("u32UserVal2", ctypes.c_uint32),
    ]


def _check_layout():
    # The layout assertions of kestrova.h: a wrong record would let the module
    # write past it. Checked whatever -O says.
    wide = POINTER_BYTES == 8
    expected = [
        (ctypes.sizeof(FrameHeader), 32),
        (FrameHeader.s32FrameLen.offset, 4),
        (FrameHeader.u32TimeStamp.offset, 16),
        (FrameHeader.u32VFrameLen.offset, 20),
        (FrameHeader.u16AFrameNum.offset, 24),
        (FrameHeader.u16AFrameSize.offset, 26),
        (FrameHeader.u8ACoder.offset, 28),
        (ctypes.sizeof(DecodeOutput), 832),
        (DecodeOutput.u32PicSize.offset, 8 if wide else 4),
        (DecodeOutput.pucAudio.offset, 24 if wide else 20),
        (DecodeOutput.s32AudioLen.offset, 32 if wide else 24),
        (DecodeOutput.u32TimeStamp.offset, 36 if wide else 28),
        (DecodeOutput.au8Reserved.offset, 40 if wide else 32),
        (DecodeOutput.szUserText.offset, 568),
        (DecodeOutput.u32UserVal1.offset, 824),
        (DecodeOutput.u32UserVal2.offset, 828),
    ]
    if any(got != want for got, want in expected):
        raise ImportError("kestrova: the ctypes records do not match kestrova.h on this platform")


_check_layout()
