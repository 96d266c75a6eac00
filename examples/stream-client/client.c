/*
 * kestrova_stream_client STREAM OUT: a small client of Kestrova, built for
 * every platform from this one file (Linux x86-64, i686 and aarch64, 32- and
 * 64-bit Windows).
 *
 * It reads a stream file (a 32-byte file header, then the packets that a
 * camera client hands to Decode, back to back; docs/stream-file.md), opens
 * one instance at the size the file header names, decodes every packet,
 * drains what the decoder still holds and closes everything. Each picture
 * is appended to OUT.yuv as the module hands it out (planar YUV 4:2:0,
 * u32PicSize bytes), each packet's decoded audio to OUT.pcm, and one line
 * per Decode result to OUT.txt (the record's sizes, timestamp and user
 * data). Built against the same stream file on two platforms, the three
 * files must be the same, byte for byte.
 *
 * Exit status 0 when every packet was read and decoded without a refusal.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kestrova/kestrova.h>

#define FILE_HEADER_BYTES 32
#define MAX_PACKET_BYTES  0x200000

static uint32_t Le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static FILE *OpenOutput(const char *stem, const char *extension) {
    char path[4096];
    if (snprintf(path, sizeof path, "%s%s", stem, extension) >= (int)sizeof path) return NULL;
    FILE *f = fopen(path, "wb");
    if (f == NULL) fprintf(stderr, "cannot write %s\n", path);
    return f;
}

typedef struct Outputs {
    FILE *pictures, *audio, *log;
} Outputs;

/* Writes what one Decode call handed out. */
static int Record(const Outputs *o, int32_t result, const DecodeOutput *out) {
    fprintf(o->log, "%d picture %ux%u %u ts %u audio %d user %u %u '%s'\n", (int)result, (unsigned)out->u32PicWidth,
            (unsigned)out->u32PicHeight, (unsigned)out->u32PicSize, (unsigned)out->u32TimeStamp, (int)out->s32AudioLen,
            (unsigned)out->u32UserVal1, (unsigned)out->u32UserVal2, out->szUserText);
    if (result == KESTROVA_OK && out->u32PicSize > 0 &&
        fwrite(out->pucPicture, 1, out->u32PicSize, o->pictures) != out->u32PicSize)
        return 0;
    if (out->s32AudioLen > 0 &&
        fwrite(out->pucAudio, 1, (size_t)out->s32AudioLen, o->audio) != (size_t)out->s32AudioLen)
        return 0;
    return 1;
}

/* Decodes every packet of the open stream file on the open instance. */
static int DecodeAll(FILE *in, int32_t handle, const Outputs *o, int *pictures) {
    uint8_t *packet = malloc(MAX_PACKET_BYTES);
    if (packet == NULL) return 0;
    int ok = 1;
    DecodeOutput out;
    for (;;) {
        const size_t got = fread(packet, 1, 32, in);
        if (got == 0) break;
        const uint32_t length = got == 32 ? Le32(packet + 4) : 0;
        if (length < 32 || length >= MAX_PACKET_BYTES || fread(packet + 32, 1, length - 32, in) != length - 32) {
            fprintf(stderr, "a damaged packet\n");
            ok = 0;
            break;
        }
        memset(&out, 0, sizeof out);
        const int32_t result = Decode(handle, packet, (int32_t)length, &out);
        if (result == KESTROVA_OK) ++*pictures;
        if (!Record(o, result, &out)) {
            ok = 0;
            break;
        }
    }
    /* At the end of the stream, drain what the decoder still holds. */
    for (;;) {
        memset(&out, 0, sizeof out);
        if (Decode(handle, NULL, 0, &out) != KESTROVA_OK) break;
        ++*pictures;
        if (!Record(o, KESTROVA_OK, &out)) {
            ok = 0;
            break;
        }
    }
    free(packet);
    return ok;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: kestrova_stream_client STREAM OUT\n");
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    uint8_t header[FILE_HEADER_BYTES];
    if (in == NULL || fread(header, 1, sizeof header, in) != sizeof header || memcmp(header, "KESTROVA", 8) != 0) {
        fprintf(stderr, "%s is no stream file\n", argv[1]);
        if (in != NULL) fclose(in);
        return 1;
    }
    const int32_t size[2] = {(int32_t)Le32(header + 12), (int32_t)Le32(header + 16)};

    Outputs o = {OpenOutput(argv[2], ".yuv"), OpenOutput(argv[2], ".pcm"), OpenOutput(argv[2], ".txt")};
    int status = 1;
    if (o.pictures != NULL && o.audio != NULL && o.log != NULL) {
        if (Initial() != KESTROVA_OK) {
            fprintf(stderr, "the companion libraries could not be loaded\n");
        } else {
            int32_t handle = -1;
            if (Create(&handle, size) != KESTROVA_OK) {
                fprintf(stderr, "no instance for %dx%d\n", (int)size[0], (int)size[1]);
            } else {
                int pictures = 0;
                if (DecodeAll(in, handle, &o, &pictures)) status = 0;
                printf("%d pictures\n", pictures);
                Release(handle);
            }
            Cleanup();
        }
    }
    if (o.pictures != NULL && fclose(o.pictures) != 0) status = 1;
    if (o.audio != NULL && fclose(o.audio) != 0) status = 1;
    if (o.log != NULL && fclose(o.log) != 0) status = 1;
    fclose(in);
    return status;
}
