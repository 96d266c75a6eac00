/*
 * deint.h -- the motion-adaptive field deinterlacer.
 *
 * Create a state for one field size, hand it one field per DeintProcess
 * call (parity 1: the lines of the output's even rows, parity 2: the odd
 * rows), destroy it. A parity-1 call only stores its field; a parity-2 call
 * writes a whole frame of 2 * fieldHeight luma rows. Planes are 8-bit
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

int32_t DeintCreate(DeintState **out, int32_t width, int32_t fieldHeight, int32_t inYStride, int32_t inUVStride,
                    int32_t outYStride, int32_t outUVStride);
int32_t DeintProcess(DeintState *state, uint8_t *outY, uint8_t *outU, uint8_t *outV, const uint8_t *inY,
                     const uint8_t *inU, const uint8_t *inV, int32_t parity);
/* A field into the state as DeintProcess takes it (history, chroma, still
   counters), but a parity-2 field writes no frame: for a caller that has
   nowhere to put this frame and keeps the sequence in step. */
int32_t DeintTakeField(DeintState *state, const uint8_t *inY, const uint8_t *inU, const uint8_t *inV, int32_t parity);
int32_t DeintDestroy(DeintState *state);
int32_t DeintSetRegions(DeintState *state, const DeintRegion *regions, int32_t count);
/* Writes "1.1.0.6" and its NUL (8 bytes) into the buffer *buffer points at. */
int32_t DeintGetVersion(char **buffer);
/* 0 no CPUID or MMX, 1 MMX, 2 MMX+CMOV (or no OS support for SSE state), 3 SSE, 4 SSE2, 5 SSE3. */
int32_t GetCpuSimdLevel(void);

#ifdef __cplusplus
}
#endif

#endif
