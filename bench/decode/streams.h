// The benchmark's test streams: made once with ffmpeg and x264 (H.264) or
// libx265 (H.265) into a work folder, split into access units, and packed
// as Kestrova packets.
#ifndef KESTROVA_BENCH_DECODE_STREAMS_H
#define KESTROVA_BENCH_DECODE_STREAMS_H

#include <cstdint>
#include <string>
#include <vector>

#include "annexb.h"

namespace decode_bench {

using Bytes = std::vector<uint8_t>;

struct StreamRecipe {
    const char *name;  // "1080p", "576i", "1080i", "h265-1080p", "h265-576i"
    int32_t width, height;
    bool interlaced;  // H.264 coded interlaced (MBAFF), for the ways with a deinterlacing filter
    kestrova::streamfile::VideoCodec codec = kestrova::streamfile::VideoCodec::H264;
    // H.265 coded as field pictures (width x height/2, two to a frame):
    // libavcodec hands out each field, the module one frame of a pair.
    bool fieldPictures = false;
};

struct Stream {
    StreamRecipe recipe;
    std::vector<Bytes> accessUnits;   // Annex B, one coded frame (or field picture) each
    std::vector<Bytes> packets;       // the same as Kestrova packets, video only
    std::vector<Bytes> audioPackets;  // ... and with a 320-byte G.711 A-law frame each
};

// The streams of the benchmark.
const std::vector<StreamRecipe> &Recipes();

// Makes (or reuses) folder/NAME.264 (.265) with `frames` frames and loads it; false with a message.
bool LoadStream(const StreamRecipe &recipe, const std::string &folder, int frames, Stream &out, std::string &error);

}  // namespace decode_bench

#endif
