/*
 * deint.h -- the motion-adaptive field deinterlacer.
 *
 * Create a state for one field size, hand it one field per DeintProcess
 * call (parity 1: the lines of the output's even rows, parity 2: the odd
 * rows), destroy it. A parity-1 call only stores its field (DeintProcessFirst
 * also writes its chroma out); a parity-2 call writes a whole frame of
 * 2 * fieldHeight luma rows. Planes are 8-bit
 * 4:2:0. Every call returns one of DeintResult. DeintProcess allocates
 * nothing. One thread at a time per state.
 */
#ifndef KESTROVA_DEINTERLACE_DEINT_H
#define KESTROVA_DEINTERLACE_DEINT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DeintState DeintState;

/* The results of the calls below. */
typedef enum DeintResult {
    DEINT_OK = 0,
    DEINT_ERR_RESOURCES = -1, /* processor below SIMD level 3, or out of memory */
    DEINT_ERR_SIZE = -2,      /* field size or strides rejected */
    DEINT_ERR_NULL = -3,      /* a null pointer */
    DEINT_ERR_PARITY = -4,    /* parity neither 1 nor 2 */
    DEINT_ERR_REGIONS = -5    /* region list rejected */
} DeintResult;

/* A weave rectangle: its odd output rows are taken from the current parity-2 field. */
typedef struct DeintRegion {
    int32_t x; /* first luma column */
    int32_t y; /* first row of the output frame */
    int32_t w; /* columns */
    int32_t h; /* output rows */
} DeintRegion;

/* Creates a state for fields of width x fieldHeight luma samples and writes it to *out (NULL on
 * every failure). Limits: width >= 128, fieldHeight >= 4 (any parity of either); the input
 * pitches inYStride >= width and inUVStride >= width / 2, the output pitches outYStride >= width
 * and outUVStride >= width / 2, all in bytes. Chroma planes are width / 2 x fieldHeight / 2 for
 * a field and width / 2 x fieldHeight for a frame. DEINT_ERR_RESOURCES comes first on an x86
 * processor below SIMD level 3 (GetCpuSimdLevel), then DEINT_ERR_NULL for a null out,
 * DEINT_ERR_SIZE for a size or pitch off these limits, DEINT_ERR_RESOURCES when the buffers
 * cannot be had. The fastest kernel the processor runs is chosen here, once. */
int32_t DeintCreate(DeintState **out, int32_t width, int32_t fieldHeight, int32_t inYStride, int32_t inUVStride,
                    int32_t outYStride, int32_t outUVStride);
/* Takes one field: inY holds fieldHeight rows of width bytes at inYStride, inU and inV
 * fieldHeight / 2 rows of width / 2 bytes at inUVStride. Parity 1 stores the field and its
 * chroma and writes nothing. Parity 2 writes the frame into the output planes: all 2 *
 * fieldHeight luma rows of width bytes at outYStride, and 2 * (fieldHeight / 2) chroma rows of
 * width / 2 bytes at outUVStride (the last row of an odd chroma height is left as it was), the
 * chroma being the last parity-1 field's, each row doubled; its own chroma is not read and may
 * be NULL. The weave regions then take their odd rows from this field. Input and output must
 * not overlap. DEINT_ERR_NULL for a null state, output plane, inY, or parity-1 inU or inV;
 * DEINT_ERR_PARITY for a parity other than 1 and 2. Allocates nothing. */
int32_t DeintProcess(DeintState *state, uint8_t *outY, uint8_t *outU, uint8_t *outV, const uint8_t *inY,
                     const uint8_t *inU, const uint8_t *inV, int32_t parity);
/* A parity-1 field as DeintProcess takes it, but its chroma goes straight into the output frame's
 * chroma planes, each row doubled (the rows DeintProcess's parity-2 call would write there), instead of
 * into the state. The parity-2 DeintProcess that follows then leaves the output chroma as it finds
 * it: the caller hands it the same planes with this chroma still in them, or first gives the chroma
 * back with DeintKeepChroma. Nothing is written to outY. DEINT_ERR_NULL for a null state, outU, outV,
 * inY, inU or inV. Allocates nothing. */
int32_t DeintProcessFirst(DeintState *state, uint8_t *outU, uint8_t *outV, const uint8_t *inY, const uint8_t *inU,
                          const uint8_t *inV);
/* Takes back into the state the chroma that the latest DeintProcessFirst wrote into outU and outV (the
 * same planes, as it left them), for a caller that must write over them before the pair's second
 * field: the parity-2 call then writes the output chroma as after a parity-1 DeintProcess. DEINT_OK
 * and nothing done when the pair's chroma is in the state already. DEINT_ERR_NULL for a null state,
 * outU or outV. */
int32_t DeintKeepChroma(DeintState *state, const uint8_t *outU, const uint8_t *outV);
/* A field into the state as DeintProcess takes it (history, chroma, still counters), with the
 * same limits and results, but a parity-2 field writes no frame: for a caller that has nowhere
 * to put this frame and keeps the sequence in step. */
int32_t DeintTakeField(DeintState *state, const uint8_t *inY, const uint8_t *inU, const uint8_t *inV, int32_t parity);
/* Frees the state and its buffers; DEINT_ERR_NULL for NULL. */
int32_t DeintDestroy(DeintState *state);
/* Replaces the weave regions by 1..4 rectangles (DEINT_ERR_REGIONS for another count), each
 * inside the frame: 0 <= x, x + w <= width, 0 <= y, y + h <= 2 * fieldHeight, w and h >= 0.
 * A list rejected part-way keeps the rectangles before the bad one in force. DEINT_ERR_NULL
 * for a null state or list. */
int32_t DeintSetRegions(DeintState *state, const DeintRegion *regions, int32_t count);
/* Writes "1.1.0.6" and its NUL (8 bytes) into the buffer *buffer points at; DEINT_ERR_NULL when
 * buffer or *buffer is NULL. */
int32_t DeintGetVersion(char **buffer);
/* 0 no CPUID or MMX, 1 MMX, 2 MMX+CMOV (or no OS support for SSE state), 3 SSE, 4 SSE2, 5 SSE3.
 * Off x86 always 0 (DeintCreate asks for no level there). */
int32_t GetCpuSimdLevel(void);

#ifdef __cplusplus
}
#endif

#endif
