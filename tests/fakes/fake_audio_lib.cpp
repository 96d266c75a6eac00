// A stand-in audio codec library: every export forwards to the control
// library. FAKE_OMIT_* leave exports out.
#include "fake_lib_notes.h"
#include "kestrova/companion/audiodec.h"

extern "C" {
#if !defined(FAKE_OMIT_INIT)
// FAKE_LIB_NAME goes first in each call, so the shared call list tells which library was entered;
// the result comes back unchanged.
int32_t InitAudioDec(void) { return fakectl_audio_init(FAKE_LIB_NAME); }
#endif
#if !defined(FAKE_OMIT_CREATE)
int32_t CreateAudioDecoder(void) { return fakectl_audio_create(FAKE_LIB_NAME); }
#endif
#if !defined(FAKE_OMIT_DECODE)
int32_t DecodeAudio(int32_t handle, int32_t coder, const uint8_t *in, int32_t inLength, uint8_t *out,
                    int32_t *ioLength) {
    return fakectl_audio_decode(FAKE_LIB_NAME, handle, coder, in, inLength, out, ioLength);
}
#endif
#if !defined(FAKE_OMIT_RELEASE)
// One macro drops this export and DestroyAudioDec together, so a build has both or neither.
int32_t DeleteAudioDecoder(int32_t handle) { return fakectl_audio_delete(FAKE_LIB_NAME, handle); }
int32_t DestroyAudioDec(void) { return fakectl_audio_destroy(FAKE_LIB_NAME); }
#endif
}
