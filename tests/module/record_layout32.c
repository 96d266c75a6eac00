/*
 * The records a 32-bit client and the companion libraries exchange with the
 * module, field by field at their fixed offsets (4-byte pointers: 32-bit
 * Windows and i686 Linux). Compiles only for a 32-bit target, as C11 and as
 * C++, with the headers exactly as a client gets them.
 */
#include "record_layout.h"

SIZE(void *, 4);

LAYOUT(DecodeOutput, u32PicSize, 4);
LAYOUT(DecodeOutput, u32PicWidth, 8);
LAYOUT(DecodeOutput, u32PicHeight, 12);
LAYOUT(DecodeOutput, u32PicReserved, 16);
LAYOUT(DecodeOutput, pucAudio, 20);
LAYOUT(DecodeOutput, s32AudioLen, 24);
LAYOUT(DecodeOutput, u32TimeStamp, 28);
LAYOUT(DecodeOutput, au8Reserved, 32);
SIZE(((DecodeOutput *)0)->au8Reserved, 536);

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
