// The benchmark's test streams: made once with ffmpeg and x264 into a work
// folder, split into access units, and packed as Kestrova packets.
#ifndef KESTROVA_BENCH_DECODE_STREAMS_H
#define KESTROVA_BENCH_DECODE_STREAMS_H

#include <cstdint>
#include <string>
#include <vector>

namespace decode_bench {

using Bytes = std::vector<uint8_t>;

struct StreamRecipe {
    const char *name;  // "1080p", "576i", "1080i"
    int32_t width, height;
    bool interlaced;
};

struct Stream {
    StreamRecipe recipe;
    std::vector<Bytes> accessUnits;   // H.264 Annex B, one coded frame each
    std::vector<Bytes> packets;       // the same as Kestrova packets, video only
    std::vector<Bytes> audioPackets;  // ... and with a 320-byte G.711 A-law frame each
};

// The three streams of the benchmark.
const std::vector<StreamRecipe> &Recipes();

// Makes (or reuses) folder/NAME.264 with `frames` frames and loads it; false with a message.
bool LoadStream(const StreamRecipe &recipe, const std::string &folder, int frames, Stream &out, std::string &error);

}  // namespace decode_bench

#endif
