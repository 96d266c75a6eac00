// A stand-in H.264 library: every export forwards to the control library.
// FAKE_LIB_NAME names the file it is built as; FAKE_OMIT_* leave exports out.
#include "fake_lib_notes.h"
#include "kestrova/companion/h264dec.h"

extern "C" {
#if !defined(FAKE_OMIT_CREATE)
void *Hi264DecCreate(H264CreateParam *param) {
    return fakectl_h264_create(FAKE_LIB_NAME, reinterpret_cast<const uint32_t *>(param));
}
#endif
#if !defined(FAKE_OMIT_FRAME)
int32_t Hi264DecFrame(void *handle, const uint8_t *data, uint32_t length, uint64_t timestamp, OutFrame *out,
                      uint32_t flags) {
    return fakectl_h264_frame(FAKE_LIB_NAME, handle, data, length, timestamp, out, flags);
}
#endif
#if !defined(FAKE_OMIT_DESTROY)
int32_t Hi264DecDestroy(void *handle) { return fakectl_h264_destroy(FAKE_LIB_NAME, handle); }
#endif
}
