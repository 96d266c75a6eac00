/*
 * audiodec.h -- the contract of an audio codec library for Kestrova.
 *
 * Kestrova loads "libTonivale.so" ("Tonivale.dll" on Windows) and binds the
 * five functions below by name. InitAudioDec runs once from the module's
 * Initial (0 = ready; anything else fails it and a later Initial calls it
 * again). CreateAudioDecoder runs once per decoder instance (a negative
 * result fails the instance); DeleteAudioDecoder once per handle when the
 * instance goes, also after DestroyAudioDec, which the module's Cleanup
 * calls first.
 *
 * DecodeAudio decodes one encoded frame. On entry *ioLength holds the bytes
 * offered at out. Results:
 *   ERROR_PARAM_LENGTH (-2): out is too small, nothing usable written,
 *                            *ioLength holds the size needed;
 *   -1: the frame cannot be decoded;
 *   anything else: *ioLength holds the bytes written (never more than offered).
 * The module never overlaps DecodeAudio calls; Create/DeleteAudioDecoder
 * may overlap a DecodeAudio of another handle.
 */
#ifndef KESTROVA_COMPANION_AUDIODEC_H
#define KESTROVA_COMPANION_AUDIODEC_H

#include <stdint.h>

#include "kestrova/companion/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ERROR_PARAM_LENGTH (-2)

KESTROVA_COMPANION_EXPORT int32_t InitAudioDec(void);
KESTROVA_COMPANION_EXPORT int32_t CreateAudioDecoder(void);
KESTROVA_COMPANION_EXPORT int32_t DecodeAudio(int32_t handle, int32_t coder, const uint8_t *in, int32_t inLength,
                                              uint8_t *out, int32_t *ioLength);
KESTROVA_COMPANION_EXPORT int32_t DeleteAudioDecoder(int32_t handle);
KESTROVA_COMPANION_EXPORT int32_t DestroyAudioDec(void);

typedef int32_t (*PFN_InitAudioDec)(void);
typedef int32_t (*PFN_CreateAudioDecoder)(void);
typedef int32_t (*PFN_DecodeAudio)(int32_t handle, int32_t coder, const uint8_t *in, int32_t inLength, uint8_t *out,
                                   int32_t *ioLength);
typedef int32_t (*PFN_DeleteAudioDecoder)(int32_t handle);
typedef int32_t (*PFN_DestroyAudioDec)(void);

#ifdef __cplusplus
}
#endif

#endif
