/*
 * record_layout.h -- what record_layout32.c and record_layout64.c share: the
 * assertion macros and the records without pointers, whose layout is the
 * same on every platform.
 */
#ifndef KESTROVA_TESTS_RECORD_LAYOUT_H
#define KESTROVA_TESTS_RECORD_LAYOUT_H

#include <stddef.h>

#include "kestrova/companion/h264dec.h"
#include "kestrova/kestrova.h"

#if defined(__cplusplus)
#  define LAYOUT(type, field, offset) static_assert(offsetof(type, field) == (offset), #  type "." #  field)
#  define SIZE(type, bytes)           static_assert(sizeof(type) == (bytes), "sizeof " #  type)
#else
#  define LAYOUT(type, field, offset) _Static_assert(offsetof(type, field) == (offset), #  type "." #  field)
#  define SIZE(type, bytes)           _Static_assert(sizeof(type) == (bytes), "sizeof " #  type)
#endif

SIZE(FrameHeader, 32);
LAYOUT(FrameHeader, au8Reserved0, 0);
LAYOUT(FrameHeader, s32FrameLen, 4);
LAYOUT(FrameHeader, au8Reserved1, 8);
LAYOUT(FrameHeader, u32TimeStamp, 16);
LAYOUT(FrameHeader, u32VFrameLen, 20);
LAYOUT(FrameHeader, u16AFrameNum, 24);
LAYOUT(FrameHeader, u16AFrameSize, 26);
LAYOUT(FrameHeader, u8ACoder, 28);
LAYOUT(FrameHeader, au8Reserved2, 29);

SIZE(H264CreateParam, 32);
LAYOUT(H264CreateParam, u32Reserved0, 0);
LAYOUT(H264CreateParam, u32Reserved1, 4);
LAYOUT(H264CreateParam, u32WidthMB, 8);
LAYOUT(H264CreateParam, u32HeightMB, 12);
LAYOUT(H264CreateParam, u32Option0, 16);
LAYOUT(H264CreateParam, u32Option1, 20);
LAYOUT(H264CreateParam, u32Reserved6, 24);
LAYOUT(H264CreateParam, u32Reserved7, 28);

/* The record the client reads keeps its size and its user-data tail on every platform. */
SIZE(DecodeOutput, 832);
LAYOUT(DecodeOutput, pucPicture, 0);
LAYOUT(DecodeOutput, szUserText, 568);
LAYOUT(DecodeOutput, u32UserVal1, 824);
LAYOUT(DecodeOutput, u32UserVal2, 828);

#endif
