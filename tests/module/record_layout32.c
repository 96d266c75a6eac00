/*
 * The records a 32-bit client and the companion libraries exchange with the
 * module, field by field at their fixed offsets. Compiles only for a 32-bit
 * target, as C11 and as C++, with the headers exactly as a client gets them.
 */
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

SIZE(void *, 4);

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

SIZE(DecodeOutput, 832);
LAYOUT(DecodeOutput, pucPicture, 0);
LAYOUT(DecodeOutput, u32PicSize, 4);
LAYOUT(DecodeOutput, u32PicWidth, 8);
LAYOUT(DecodeOutput, u32PicHeight, 12);
LAYOUT(DecodeOutput, u32PicReserved, 16);
LAYOUT(DecodeOutput, pucAudio, 20);
LAYOUT(DecodeOutput, s32AudioLen, 24);
LAYOUT(DecodeOutput, u32TimeStamp, 28);
LAYOUT(DecodeOutput, au8Reserved, 32);
SIZE(((DecodeOutput *)0)->au8Reserved, 536);
LAYOUT(DecodeOutput, szUserText, 568);
LAYOUT(DecodeOutput, u32UserVal1, 824);
LAYOUT(DecodeOutput, u32UserVal2, 828);

SIZE(H264CreateParam, 32);
LAYOUT(H264CreateParam, u32Reserved0, 0);
LAYOUT(H264CreateParam, u32Reserved1, 4);
LAYOUT(H264CreateParam, u32WidthMB, 8);
LAYOUT(H264CreateParam, u32HeightMB, 12);
LAYOUT(H264CreateParam, u32Option0, 16);
LAYOUT(H264CreateParam, u32Option1, 20);
LAYOUT(H264CreateParam, u32Reserved6, 24);
LAYOUT(H264CreateParam, u32Reserved7, 28);

SIZE(OutFrame, 88);
LAYOUT(OutFrame, pucOutYUV, 0);
LAYOUT(OutFrame, u32OutWidth, 12);
LAYOUT(OutFrame, u32OutHeight, 16);
LAYOUT(OutFrame, u32OutYStride, 20);
LAYOUT(OutFrame, u32OutUVStride, 24);
LAYOUT(OutFrame, u32OutStruct, 48);
LAYOUT(OutFrame, u32OutError, 52);
LAYOUT(OutFrame, u64OutTimeStamp, 64);
LAYOUT(OutFrame, pstOutUserData, 80);

SIZE(UserDataRec, 12);
LAYOUT(UserDataRec, u32ByteCount, 4);
LAYOUT(UserDataRec, pucBytes, 8);

/* A translation unit must declare something. */
typedef int kestrova_record_layout32_checked;
