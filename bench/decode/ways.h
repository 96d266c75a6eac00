// The ways of decoding a stream that the benchmark compares, one decoder
// each: Kestrova through its exports (with our H.264 library), libavcodec
// alone with each frame copied once into a packed buffer, and libavcodec
// followed by libavfilter's yadif or bwdif. All single-threaded.
#ifndef KESTROVA_BENCH_DECODE_WAYS_H
#define KESTROVA_BENCH_DECODE_WAYS_H

#include <cstddef>
#include <memory>
#include <string>

#include "streams.h"

namespace decode_bench {

enum class WayKind { kKestrova, kKestrovaAudio, kAvcodec, kYadif, kBwdif };

const char *WayName(WayKind kind);

class Way {
public:
    virtual ~Way() = default;
    // Decodes coded frame k of the stream (its packet, for Kestrova); the pictures that came out.
    virtual int Feed(size_t k) = 0;
};

// Kestrova's Initial must have run for the Kestrova ways. Null with a message when the decoder cannot be made.
std::unique_ptr<Way> MakeWay(WayKind kind, const Stream &stream, std::string &error);

}  // namespace decode_bench

#endif
