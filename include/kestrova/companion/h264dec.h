/*
 * h264dec.h -- the contract of an H.264 decoder library for Kestrova.
 *
 * Kestrova loads "libLumacorde_mx.so", else "libLumacorde.so" ("Lumacorde_mx.dll",
 * "Lumacorde.dll" on Windows) and binds the three functions below by name.
 * Our libLumacorde also decodes H.265, which it recognises from the NAL
 * units of the data: the calls, results and records are the same.
 *
 * Per instance: Hi264DecCreate once, then for every packet one
 * Hi264DecFrame with the packet's H.264 bytes (flags 0), then calls without
 * data (null, 0, flags 0) until the result is -1 or -2. A client drain is a
 * call with flags 1 and no data to read. Results: 0 a picture is in *out;
 * -1 or -2 no picture and none before new data; any other value: no picture
 * this time. Plane pointers and the user-data block stay valid until the
 * next call on the same handle; the user-data block must be writable (the
 * module may zero its first 7 bytes once per instance). Calls on different
 * handles may run in parallel; calls on one handle never overlap.
 */
#ifndef KESTROVA_COMPANION_H264DEC_H
#define KESTROVA_COMPANION_H264DEC_H

#include <stddef.h>
#include <stdint.h>

#include "kestrova/companion/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creation record: 0, 0, width in macroblocks, height in macroblocks, 4, 48, 0, 0.
 * The meaning of the two fixed option words is the library's own. */
typedef struct H264CreateParam {
    uint32_t u32Reserved0;
    uint32_t u32Reserved1;
    uint32_t u32WidthMB;
    uint32_t u32HeightMB;
    uint32_t u32Option0; /* the module passes 4 */
    uint32_t u32Option1; /* the module passes 48 */
    uint32_t u32Reserved6;
    uint32_t u32Reserved7;
} H264CreateParam;

/* User data that came with a picture: u32ByteCount bytes at pucBytes. The
 * module reads them as value1 (16 bits), value2 (16 bits), text length L
 * (16 bits), then L text bytes. */
typedef struct UserDataRec {
    uint32_t u32Reserved;
    uint32_t u32ByteCount;
    uint8_t *pucBytes;
} UserDataRec;

/* The picture record that Hi264DecFrame fills. */
typedef struct OutFrame {
    uint8_t *pucOutYUV[3];   /* Y, U, V planes, 8-bit 4:2:0 */
    uint32_t u32OutWidth;    /* pixels */
    uint32_t u32OutHeight;   /* lines; for a field picture the lines of that field */
    uint32_t u32OutYStride;  /* luma row pitch in bytes */
    uint32_t u32OutUVStride; /* chroma row pitch in bytes */
    uint32_t reserved1[5];
    uint32_t u32OutStruct; /* 0 frame, 1 first field of a pair, 2 second field */
    uint32_t u32OutError;  /* non-zero: damaged picture */
    uint32_t reserved2[2];
    uint64_t u64OutTimeStamp; /* the low 32 bits are used; 0 means none */
    uint32_t reserved3[2];
    UserDataRec *pstOutUserData; /* or null */
    uint32_t reserved4;
} OutFrame;

/* Hi264DecFrame's flags. */
#define HI264_FLAG_NONE  0u
#define HI264_FLAG_DRAIN 1u /* a client drain: no data to read */

/* Hi264DecFrame's results. Any value but these three also means no picture
 * this time; our library returns HI264_NO_PICTURE for it. */
#define HI264_PICTURE          0    /* a picture is in *out */
#define HI264_NEED_DATA        (-1) /* no picture, none before new data */
#define HI264_DRAINED          (-2) /* no picture, none before new data (the decoder is empty) */
#define HI264_NO_PICTURE       1    /* no picture this time: a damaged one or one not to hand out */
/* No picture this time: the decoder lacked the memory for one (a picture
 * was lost). Like any other value but 0, -1 and -2 it asks the caller to go
 * on; our library answers -1 or -2 again once nothing is left to try. */
#define HI264_NO_MEMORY        (-3)
/* No picture this time: the stream reordered its pictures deeper than the
 * decoder was told to expect, and the decoder dropped the pictures that were
 * already out of order (it now expects the deeper reordering). Like
 * HI264_NO_MEMORY it asks the caller to go on. */
#define HI264_PICTURES_DROPPED (-4)

#if defined(__cplusplus)
#  define KESTROVA_H264_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define KESTROVA_H264_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
#  define KESTROVA_H264_STATIC_ASSERT(c, m)
#endif
KESTROVA_H264_STATIC_ASSERT(sizeof(H264CreateParam) == 32, "H264CreateParam is 32 bytes");
#if UINTPTR_MAX == 0xFFFFFFFFu
KESTROVA_H264_STATIC_ASSERT(sizeof(OutFrame) == 88, "OutFrame is 88 bytes");
KESTROVA_H264_STATIC_ASSERT(offsetof(OutFrame, u32OutWidth) == 12, "u32OutWidth at 12");
KESTROVA_H264_STATIC_ASSERT(offsetof(OutFrame, u32OutUVStride) == 24, "u32OutUVStride at 24");
KESTROVA_H264_STATIC_ASSERT(offsetof(OutFrame, u32OutStruct) == 48, "u32OutStruct at 48");
KESTROVA_H264_STATIC_ASSERT(offsetof(OutFrame, u32OutError) == 52, "u32OutError at 52");
KESTROVA_H264_STATIC_ASSERT(offsetof(OutFrame, u64OutTimeStamp) == 64, "u64OutTimeStamp at 64");
KESTROVA_H264_STATIC_ASSERT(offsetof(OutFrame, pstOutUserData) == 80, "pstOutUserData at 80");
KESTROVA_H264_STATIC_ASSERT(offsetof(UserDataRec, u32ByteCount) == 4, "u32ByteCount at 4");
KESTROVA_H264_STATIC_ASSERT(offsetof(UserDataRec, pucBytes) == 8, "pucBytes at 8");
#endif

KESTROVA_COMPANION_EXPORT void *Hi264DecCreate(H264CreateParam *param);
KESTROVA_COMPANION_EXPORT int32_t Hi264DecFrame(void *handle, const uint8_t *data, uint32_t length, uint64_t timestamp,
                                                OutFrame *out, uint32_t flags);
KESTROVA_COMPANION_EXPORT int32_t Hi264DecDestroy(void *handle);

typedef void *(*PFN_Hi264DecCreate)(H264CreateParam *param);
typedef int32_t (*PFN_Hi264DecFrame)(void *handle, const uint8_t *data, uint32_t length, uint64_t timestamp,
                                     OutFrame *out, uint32_t flags);
typedef int32_t (*PFN_Hi264DecDestroy)(void *handle);

#ifdef __cplusplus
}
#endif

#endif
