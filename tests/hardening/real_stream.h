// Real camera-like streams for the hardening tests: H.264 made by x264 and
// H.265 by libx265,
// G.711 audio made by ffmpeg, packed into Kestrova packets, and what the
// module hands out for them, reduced to hashes.
#ifndef KESTROVA_TESTS_HARDENING_REAL_STREAM_H
#define KESTROVA_TESTS_HARDENING_REAL_STREAM_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "hash.h"
#include "kestrova/kestrova.h"
#include "media.h"

namespace kestrova::test {

struct PackedStream {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<Bytes> units;    // the access units
    std::vector<Bytes> packets;  // one packet per access unit, with audio
};

// Timestamp of packet i.
uint32_t PacketTimestamp(size_t i);

// Encodes `frames` frames of width x height (keyframe every `keyint`;
// interlaced: MBAFF, top field first) and G.711 A-law audio,
// `audioFramesPerPacket` frames of 320 bytes with each packet. false when
// ffmpeg or x264 fail.
bool MakePackedStream(const std::filesystem::path &dir, int32_t width, int32_t height, int frames, int keyint,
                      int audioFramesPerPacket, PackedStream &out, bool interlaced = false);

// The same with H.265 made by libx265 (progressive, B-frames).
bool MakePackedH265Stream(const std::filesystem::path &dir, int32_t width, int32_t height, int frames, int keyint,
                          int audioFramesPerPacket, PackedStream &out);

// A packet holding these video bytes and audio frames.
Bytes Pack(const Bytes &video, const std::vector<Bytes> &audio, uint32_t timestamp, uint8_t coder);

// What one instance handed out for a stream: a hash per picture (with its
// timestamp), and a hash of each packet's audio.
struct Outcome {
    std::vector<std::pair<uint32_t, uint64_t>> pictures;
    std::vector<uint64_t> audio;
    bool operator==(const Outcome &) const = default;
};

// Decodes the packets on an open handle, then drains; false when a drain
// does not end.
bool DecodeAll(int32_t handle, const std::vector<Bytes> &packets, Outcome &out);

// Resident memory of this process in bytes. Under an emulator (qemu-user),
// whose translated code would count too and grows with every library
// loaded again, the bytes that malloc has handed out and not taken back.
uint64_t ResidentBytes();

}  // namespace kestrova::test

#endif
