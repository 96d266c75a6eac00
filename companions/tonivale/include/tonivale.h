/*
 * tonivale.h -- what libTonivale offers beyond the audio decoder contract
 * (kestrova/companion/audiodec.h): its codec ids and the output format of
 * each.
 *
 * Every codec decodes to 16-bit little-endian PCM, channels interleaved.
 */
#ifndef TONIVALE_H
#define TONIVALE_H

#include <stdint.h>

#include "kestrova/companion/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codec ids, the coder argument of DecodeAudio (a packet's u8ACoder). */
enum {
    TONIVALE_PCM16 = 1,         /* 16-bit little-endian PCM, 8000 Hz mono, passed through */
    TONIVALE_G711_ALAW = 2,     /* G.711 A-law, 8000 Hz mono */
    TONIVALE_G711_ULAW = 3,     /* G.711 mu-law, 8000 Hz mono */
    TONIVALE_IMA_ADPCM = 4,     /* IMA/DVI ADPCM, one WAV-style block per frame, 8000 Hz mono */
    TONIVALE_AAC_ADTS = 5,      /* AAC in ADTS; rate and channels from the ADTS header */
    TONIVALE_G726_16 = 16,      /* G.726 16 kbit/s, RFC 3551 packing (first code in the low bits) */
    TONIVALE_G726_24 = 17,      /* G.726 24 kbit/s, RFC 3551 packing */
    TONIVALE_G726_32 = 18,      /* G.726 32 kbit/s, RFC 3551 packing */
    TONIVALE_G726_40 = 19,      /* G.726 40 kbit/s, RFC 3551 packing */
    TONIVALE_G726_16_AAL2 = 20, /* G.726 16 kbit/s, AAL2 packing (first code in the high bits) */
    TONIVALE_G726_24_AAL2 = 21, /* G.726 24 kbit/s, AAL2 packing */
    TONIVALE_G726_32_AAL2 = 22, /* G.726 32 kbit/s, AAL2 packing */
    TONIVALE_G726_40_AAL2 = 23  /* G.726 40 kbit/s, AAL2 packing */
};

/* The output format of a codec id: *sampleRate in Hz and *channels. For
 * TONIVALE_AAC_ADTS the format is read from the ADTS header at frame
 * (length bytes); the other codecs ignore frame and length. 0 on success,
 * -1 for an unknown id, a missing output pointer, or an AAC frame without a
 * readable ADTS header. */
KESTROVA_COMPANION_EXPORT int32_t TonivaleOutputFormat(int32_t coder, const uint8_t *frame, int32_t length,
                                                       int32_t *sampleRate, int32_t *channels);

typedef int32_t (*PFN_TonivaleOutputFormat)(int32_t coder, const uint8_t *frame, int32_t length, int32_t *sampleRate,
                                            int32_t *channels);

#ifdef __cplusplus
}
#endif

#endif
