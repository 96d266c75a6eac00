/*
 * The records a 64-bit client and the companion libraries exchange with the
 * module, field by field at their fixed offsets (8-byte pointers: 64-bit
 * Windows, x86-64 and aarch64 Linux, one layout). DecodeOutput keeps its 832
 * bytes and its user-data tail: the 8 bytes the two wider pointers take come
 * out of its reserved block. The companion records grow with their pointers
 * and the alignment of the 8-byte fields after them. Compiles only for a
 * 64-bit target, as C11 and as C++, with the headers exactly as a client
 * gets them.
 */
#include "record_layout.h"

SIZE(void *, 8);

LAYOUT(DecodeOutput, u32PicSize, 8);
LAYOUT(DecodeOutput, u32PicWidth, 12);
LAYOUT(DecodeOutput, u32PicHeight, 16);
LAYOUT(DecodeOutput, u32PicReserved, 20);
LAYOUT(DecodeOutput, pucAudio, 24);
LAYOUT(DecodeOutput, s32AudioLen, 32);
LAYOUT(DecodeOutput, u32TimeStamp, 36);
LAYOUT(DecodeOutput, au8Reserved, 40);
SIZE(((DecodeOutput *)0)->au8Reserved, 528);

SIZE(OutFrame, 112);
LAYOUT(OutFrame, pucOutYUV, 0);
LAYOUT(OutFrame, u32OutWidth, 24);
LAYOUT(OutFrame, u32OutHeight, 28);
LAYOUT(OutFrame, u32OutYStride, 32);
LAYOUT(OutFrame, u32OutUVStride, 36);
LAYOUT(OutFrame, u32OutStruct, 60);
LAYOUT(OutFrame, u32OutError, 64);
LAYOUT(OutFrame, u64OutTimeStamp, 80);
LAYOUT(OutFrame, pstOutUserData, 96);

SIZE(UserDataRec, 16);
LAYOUT(UserDataRec, u32ByteCount, 4);
LAYOUT(UserDataRec, pucBytes, 8);

/* A translation unit must declare something. */
typedef int kestrova_record_layout64_checked;
