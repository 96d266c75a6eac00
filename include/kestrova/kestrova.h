/*
 * kestrova.h -- the whole client contract of the Kestrova decoder module.
 *
 * Kestrova decodes the packets of a camera's audio/video stream. A client
 *
 *   1. calls Initial() once; it finds the H.264 and audio companion
 *      libraries (by plain name, else beside the module) and binds them;
 *   2. opens up to 128 decoder instances with Create(), one per stream and
 *      picture size; the handle written back is the instance's slot, 0..127;
 *   3. feeds each instance one packet per Decode() call and reads the
 *      DecodeOutput record it fills; Decode() without a packet drains one
 *      picture that the H.264 decoder still holds;
 *   4. closes instances with Release() and everything with Cleanup().
 *
 * Results: 0 success, -1 failure, -2 module not initialised. Decode()
 * returns 0 when the record holds a picture and -1 when it does not (the
 * first field of a pair, a packet that completes no picture, a refused
 * packet). Nothing but an integer result crosses this interface.
 *
 * Packet layout (little-endian, no gaps):
 *   bytes 0..31                    FrameHeader
 *   next u32VFrameLen bytes        the frame's H.264 byte stream
 *   then u16AFrameNum frames of u16AFrameSize bytes each: encoded audio
 * A packet is refused (-1, record all zero) when it is shorter than 32
 * bytes, when s32FrameLen exceeds the packet length or is 0x200000 or more,
 * or when u32VFrameLen reaches beyond the packet.
 *
 * Pictures are planar YUV 4:2:0, rows packed: a Y plane of W x H bytes,
 * then U and V planes of W/2 x H/2 bytes each. For field-coded video the
 * module deinterlaces and hands out whole frames of W x 2H (u32PicHeight
 * then holds the field height H and u32PicSize is 3*W*H).
 *
 * Pointers in the record stay valid until the next Decode() or Release()
 * on the same handle. Create() and Release() may run on any threads;
 * Decode() calls on different handles may run in parallel; calls on one
 * handle must not overlap each other or a Release() of that handle;
 * Initial() and Cleanup() run while no other call is running.
 */
#ifndef KESTROVA_KESTROVA_H
#define KESTROVA_KESTROVA_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KESTROVA_BUILDING_MODULE)
#    define KESTROVA_API __declspec(dllexport)
#  else
#    define KESTROVA_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define KESTROVA_API __attribute__((visibility("default")))
#else
#  define KESTROVA_API
#endif

/* The exports' calling convention: the C one, stated, so that a client
 * compiled with another default (MSVC's /Gz, GCC's -mrtd) still calls them
 * correctly (64-bit Windows has one convention and ignores it). Empty
 * elsewhere. */
#if defined(_WIN32)
#  define KESTROVA_CALL __cdecl
#else
#  define KESTROVA_CALL
#endif

/* The module's version; the DLLs' version resources carry the same. */
#define KESTROVA_VERSION_MAJOR  1
#define KESTROVA_VERSION_MINOR  0
#define KESTROVA_VERSION_PATCH  0
#define KESTROVA_VERSION_STRING "1.0.0"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the exports. */
#define KESTROVA_OK              0    /* success; from Decode: the record holds a picture */
#define KESTROVA_FAILED          (-1) /* failure, a refused packet, no picture */
#define KESTROVA_NOT_INITIALISED (-2) /* Create before Initial */

/* The 32-byte head of every packet. */
typedef struct FrameHeader {
    uint8_t au8Reserved0[4];
    int32_t s32FrameLen; /* declared packet length; must not exceed the length given to Decode, below 0x200000 */
    uint8_t au8Reserved1[8];
    uint32_t u32TimeStamp;  /* handed to the H.264 decoder; reported when a picture carries none */
    uint32_t u32VFrameLen;  /* H.264 bytes after the header */
    uint16_t u16AFrameNum;  /* audio frames after the H.264 bytes */
    uint16_t u16AFrameSize; /* bytes of one encoded audio frame */
    uint8_t u8ACoder;       /* audio codec id, passed to the audio library as it is */
    uint8_t au8Reserved2[3];
} FrameHeader;

/* Reserved bytes between u32TimeStamp and szUserText: the record keeps 832
 * bytes and szUserText at offset 568 whatever the width of a pointer. */
#if UINTPTR_MAX > 0xFFFFFFFFu
#  define KESTROVA_OUTPUT_RESERVED 528
#else
#  define KESTROVA_OUTPUT_RESERVED 536
#endif

/* The 832-byte record that Decode fills. */
typedef struct DecodeOutput {
    uint8_t *pucPicture;     /* the instance's picture buffer, planar YUV 4:2:0 */
    uint32_t u32PicSize;     /* picture bytes */
    uint32_t u32PicWidth;    /* W */
    uint32_t u32PicHeight;   /* H; for an assembled frame the field height (the frame has 2H rows) */
    uint32_t u32PicReserved; /* 0 */
    uint8_t *pucAudio;       /* this packet's decoded audio, frames back to back */
    int32_t s32AudioLen;     /* bytes at pucAudio */
    uint32_t u32TimeStamp;   /* the picture's timestamp, or the packet header's when the picture has none */
    uint8_t au8Reserved[KESTROVA_OUTPUT_RESERVED]; /* never written */
    char szUserText[256];                          /* latest user-data text, NUL-terminated */
    uint32_t u32UserVal1;                          /* latest first user-data value (16 bits) */
    uint32_t u32UserVal2;                          /* latest second user-data value (16 bits) */
} DecodeOutput;

#if defined(__cplusplus)
#  define KESTROVA_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define KESTROVA_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
#  define KESTROVA_STATIC_ASSERT(c, m)
#endif

KESTROVA_STATIC_ASSERT(sizeof(FrameHeader) == 32, "FrameHeader is 32 bytes");
KESTROVA_STATIC_ASSERT(offsetof(FrameHeader, s32FrameLen) == 4, "s32FrameLen at 4");
KESTROVA_STATIC_ASSERT(offsetof(FrameHeader, u32TimeStamp) == 16, "u32TimeStamp at 16");
KESTROVA_STATIC_ASSERT(offsetof(FrameHeader, u32VFrameLen) == 20, "u32VFrameLen at 20");
KESTROVA_STATIC_ASSERT(offsetof(FrameHeader, u16AFrameNum) == 24, "u16AFrameNum at 24");
KESTROVA_STATIC_ASSERT(offsetof(FrameHeader, u16AFrameSize) == 26, "u16AFrameSize at 26");
KESTROVA_STATIC_ASSERT(offsetof(FrameHeader, u8ACoder) == 28, "u8ACoder at 28");

KESTROVA_STATIC_ASSERT(sizeof(DecodeOutput) == 832, "DecodeOutput is 832 bytes");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, pucPicture) == 0, "pucPicture at 0");
#if UINTPTR_MAX > 0xFFFFFFFFu
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, u32PicSize) == 8, "u32PicSize at 8");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, u32PicWidth) == 12, "u32PicWidth at 12");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, u32PicHeight) == 16, "u32PicHeight at 16");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, u32PicReserved) == 20, "u32PicReserved at 20");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, pucAudio) == 24, "pucAudio at 24");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, s32AudioLen) == 32, "s32AudioLen at 32");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, u32TimeStamp) == 36, "u32TimeStamp at 36");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, au8Reserved) == 40, "reserved at 40");
#else
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, u32PicSize) == 4, "u32PicSize at 4");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, u32PicWidth) == 8, "u32PicWidth at 8");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, u32PicHeight) == 12, "u32PicHeight at 12");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, u32PicReserved) == 16, "u32PicReserved at 16");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, pucAudio) == 20, "pucAudio at 20");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, s32AudioLen) == 24, "s32AudioLen at 24");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, u32TimeStamp) == 28, "u32TimeStamp at 28");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, au8Reserved) == 32, "reserved at 32");
#endif
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, szUserText) == 568, "szUserText at 568");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, u32UserVal1) == 824, "u32UserVal1 at 824");
KESTROVA_STATIC_ASSERT(offsetof(DecodeOutput, u32UserVal2) == 828, "u32UserVal2 at 828");

/* Loads and binds the companion libraries and initialises the audio
 * library. 0 on success or when already initialised, -1 on failure (a
 * later call retries what is missing).
 *
 * Each companion is looked for by plain name first, through the system's
 * search order, then beside the module. On Linux that order obeys
 * LD_LIBRARY_PATH, where an empty entry (a leading or trailing ':', or
 * '::') means the current folder: a libLumacorde_mx.so planted there (or in
 * any folder of the variable that others can write to) is loaded in place
 * of the shipped library and runs its constructor inside the client. Start
 * the client without empty entries, or load the shipped companions by full
 * path before Initial (dlopen("/path/libTonivale.so", RTLD_NOW), then
 * libLumacorde.so): the plain-name step then finds those already loaded by
 * their names, and loads nothing from the search path. Keep them loaded
 * until after Cleanup. The same holds on Windows for LoadLibraryA's search
 * order. See docs/companions.md. */
KESTROVA_API int32_t KESTROVA_CALL Initial(void);

/* Opens an instance for a picture of size[0] x size[1] in the lowest free
 * slot and writes its handle. 0 success; -1 failure (null pointers, a size
 * below 1 or too large, no free slot, the decoder could not be opened);
 * -2 not initialised. The instance decodes pictures of up to 4 times its
 * creation area (each side grown by its remainder modulo 16, then rounded up
 * to a multiple of 16), checked on the picture's width rounded up to a
 * multiple of 64: created for 352 x 288, it decodes 704 x 576 but not
 * 720 x 560 (768 x 560 is too much). Larger pictures give no picture. */
KESTROVA_API int32_t KESTROVA_CALL Create(int32_t *handle, const int32_t *size);

/* Decodes one packet into *out, or, with a null packet or a length of 0,
 * drains one picture the H.264 decoder still holds. 0 when *out holds a
 * picture; -1 for a bad handle, a refused packet or no picture.
 * A drain does not clear the record first. Its 0 always means a fresh
 * picture in *out: pictures the module cannot hand out (damaged, a plane
 * missing, too large to copy) are skipped and the decoder asked again, as
 * after an answer of "no picture this time" (the decoder lacked memory, or
 * dropped pictures). When nothing is handed out the record is left
 * untouched and the result is non-zero: the H.264 library's -1 or -2 once it
 * holds nothing more, or -1 after 128 answers in one call without a picture
 * to hand out (a later drain goes on with the rest).
 * Drained fields come out as a packet's do, as assembled frames: a drain
 * takes both fields of a pair; a last field without its second comes out
 * as a frame made from that field alone. */
KESTROVA_API int32_t KESTROVA_CALL Decode(int32_t handle, const uint8_t *packet, int32_t length, DecodeOutput *out);

/* 0 for a live handle, -1 otherwise; changes nothing. */
KESTROVA_API int32_t KESTROVA_CALL ClearBuf(int32_t handle);

/* Destroys an instance; bad or empty handles are ignored. */
KESTROVA_API void KESTROVA_CALL Release(int32_t handle);

/* Destroys every instance, unloads the companions; Initial may follow. */
KESTROVA_API void KESTROVA_CALL Cleanup(void);

/* Reserved audio-encoder entries; no companion serves them: they return -1. */
KESTROVA_API int32_t KESTROVA_CALL AudioEncReset(int32_t arg);
KESTROVA_API int32_t KESTROVA_CALL AudioEncEncode(int32_t arg1, int32_t arg2, int32_t arg3);

#ifdef __cplusplus
}
#endif

#endif /* KESTROVA_KESTROVA_H */
