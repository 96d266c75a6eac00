// fakectl.h -- control of the scripted stand-ins for the companion libraries.
//
// The stand-ins are real shared libraries under the companions' file names
// (libLumacorde_mx.so, libLumacorde.so, libTonivale.so; Lumacorde_mx.dll and
// so on on Windows), loaded by the module through its own loader. Their state lives in this one control library, which
// both the stand-ins and the test program link, so a test scripts the answers
// and reads back every call the module made, whichever file was loaded.
#ifndef KESTROVA_TESTS_FAKECTL_H
#define KESTROVA_TESTS_FAKECTL_H

#include <stdint.h>

#if defined(_WIN32) && defined(KESTROVA_BUILDING_FAKECTL)
#  define FAKECTL_API __declspec(dllexport)
#elif defined(_WIN32)
#  define FAKECTL_API __declspec(dllimport)
#elif defined(__GNUC__)
#  define FAKECTL_API __attribute__((visibility("default")))
#else
#  define FAKECTL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// One call into a stand-in, or one load ("load") or unload ("unload") of a stand-in file.
typedef struct FakeCall {
    char lib[24];             // "Lumacorde_mx", "Lumacorde" or "Tonivale"
    char fn[24];              // the export's name, "load" or "unload"
    int64_t arg[6];           // the arguments in order; pointers as their values
    int32_t result;           // what the stand-in returned
    int32_t ioLenIn;          // DecodeAudio: *ioLength on entry
    int32_t ioLenOut;         // DecodeAudio: *ioLength on return
    uint32_t createParam[8];  // Hi264DecCreate: the creation record
    char path[512];           // load: the stand-in file's path
} FakeCall;

FAKECTL_API void fakectl_reset(void);
FAKECTL_API int32_t fakectl_call_count(void);
// 0 and *call filled, or -1 for an index out of range.
FAKECTL_API int32_t fakectl_call(int32_t index, FakeCall *call);
// The bytes the module handed to call index (H.264 data, an audio frame).
FAKECTL_API int32_t fakectl_call_input(int32_t index, const uint8_t **data, uint32_t *length);
// The bytes the stand-in wrote for call index (decoded audio).
FAKECTL_API int32_t fakectl_call_output(int32_t index, const uint8_t **data, uint32_t *length);

// ---- H.264 stand-in ----

// One scripted answer of Hi264DecFrame.
typedef struct FakePicture {
    int32_t result;  // the call's result; the picture is written for any result
    uint32_t width, height, yStride, uvStride;
    uint32_t outStruct, outError;
    uint64_t timestamp;
    uint32_t seed;           // plane bytes: fakectl_pixel(seed, plane, x, y); padding 0xEE
    uint32_t missingPlanes;  // bit k set: plane k is null
    int32_t userData;        // 0 none; 1 a new block from udBytes; 2 the previous block again
    uint32_t udByteCount;    // the record's u32ByteCount
    uint64_t udPointer;      // non-zero: pucBytes takes this value instead of a block
    uint32_t udLength;       // bytes of the block, allocated exactly
    uint8_t udBytes[512];
    // Non-zero: the answer writes nothing into the record (the result alone,
    // as a library answers HI264_NO_MEMORY or HI264_PICTURES_DROPPED).
    int32_t resultOnly;
} FakePicture;

// Answers to Hi264DecFrame, consumed in call order by every handle.
FAKECTL_API void fakectl_h264_push(const FakePicture *picture);
// An answer of this result alone, the record left as it is.
FAKECTL_API void fakectl_h264_push_result(int32_t result);
// The answer once the script is used up (default -1), without a picture.
FAKECTL_API void fakectl_h264_set_idle_result(int32_t result);
// The next count calls of Hi264DecCreate return null.
FAKECTL_API void fakectl_h264_fail_create(int32_t count);
// The byte of plane (0 Y, 1 U, 2 V) at column x, row y for a seed.
FAKECTL_API uint8_t fakectl_pixel(uint32_t seed, int32_t plane, uint32_t x, uint32_t y);
// The k-th user-data block handed out (kept until reset), or null.
FAKECTL_API uint8_t *fakectl_h264_userdata_block(int32_t k, uint32_t *length);

// ---- audio stand-in ----

// One scripted answer of DecodeAudio. With force 0 the stand-in behaves like a
// codec that needs `need` output bytes (or its default when need < 0): -2 and
// *ioLength = need when fewer are offered, else need bytes written and 0.
// With force 1 it returns forceResult, sets *ioLength = forceLength and, for
// a result other than -1 and -2, writes min(forceLength, offered) bytes.
typedef struct FakeAudioReply {
    int32_t need;
    int32_t force;
    int32_t forceResult;
    int32_t forceLength;
} FakeAudioReply;

FAKECTL_API void fakectl_audio_push(const FakeAudioReply *reply);
// Output bytes per frame when no reply is scripted; below 0: twice the input (the default).
FAKECTL_API void fakectl_audio_set_default_need(int32_t need);
// Results of the next InitAudioDec calls, then 0.
FAKECTL_API void fakectl_audio_init_results(const int32_t *results, int32_t count);
// The next count calls of CreateAudioDecoder return -1.
FAKECTL_API void fakectl_audio_fail_create(int32_t count);
// DecodeAudio sleeps this long inside, to widen any overlap.
FAKECTL_API void fakectl_audio_set_delay_us(int32_t microseconds);
// How often DecodeAudio was entered while another call was inside it.
FAKECTL_API int32_t fakectl_audio_overlaps(void);

// ---- used by the stand-ins themselves ----
FAKECTL_API void fakectl_note_load(const char *lib, const char *path);
FAKECTL_API void fakectl_note_unload(const char *lib);
FAKECTL_API void *fakectl_h264_create(const char *lib, const uint32_t *param);
FAKECTL_API int32_t fakectl_h264_frame(const char *lib, void *handle, const uint8_t *data, uint32_t length,
                                       uint64_t timestamp, void *outFrame, uint32_t flags);
FAKECTL_API int32_t fakectl_h264_destroy(const char *lib, void *handle);
FAKECTL_API int32_t fakectl_audio_init(const char *lib);
FAKECTL_API int32_t fakectl_audio_create(const char *lib);
FAKECTL_API int32_t fakectl_audio_decode(const char *lib, int32_t handle, int32_t coder, const uint8_t *in,
                                         int32_t inLength, uint8_t *out, int32_t *ioLength);
FAKECTL_API int32_t fakectl_audio_delete(const char *lib, int32_t handle);
FAKECTL_API int32_t fakectl_audio_destroy(const char *lib);

#ifdef __cplusplus
}
#endif

#endif
