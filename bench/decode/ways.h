// The ways of decoding a stream that the benchmark compares, one decoder
// each: Kestrova through its exports (with our H.264 library), libavcodec
// alone with each frame copied once into a packed buffer, and libavcodec
// followed by libavfilter's yadif or bwdif. All single-threaded. Beside
// them, for the interlaced streams: libavcodec with our deinterlacer run on
// its frames' fields as the module runs it (one kernel forced, so that the
// kernels are compared on the module's path in one process), and the two
// floors: libavcodec with the bytes a deinterlacer of each design must move
// moved instead of the copy (bench/common/deint_floor.h).
#ifndef KESTROVA_BENCH_DECODE_WAYS_H
#define KESTROVA_BENCH_DECODE_WAYS_H

#include <cstddef>
#include <memory>
#include <string>

#include "streams.h"

namespace decode_bench {

enum class WayKind {
    kKestrova,
    kKestrovaAudio,
    kAvcodec,
    kYadif,
    kBwdif,
    kDeint,
    kFloorStored,
    kFloorChroma1,
    kFloorInPlace
};

const char *WayName(WayKind kind);

// A way with its parameter: the kernel of kDeint ("avx2"), empty for the others.
struct WaySpec {
    WayKind kind;
    std::string kernel;
    std::string Name() const { return kernel.empty() ? WayName(kind) : std::string(WayName(kind)) + ":" + kernel; }
};

// "kestrova", "libavcodec+yadif", "deint:avx512", ...; false for a name of no way.
bool ParseWay(const std::string &name, WaySpec &out);

class Way {
public:
    virtual ~Way() = default;
    // Decodes coded frame k of the stream (its packet, for Kestrova); the pictures that came out.
    virtual int Feed(size_t k) = 0;
    // CPU ms that the way's own step after the decoder took since the last call (the deinterlacer of the
    // deint ways, the memcpy of the floors); 0 for the others.
    virtual double TakeStepMs() { return 0; }
};

// Kestrova's Initial must have run for the Kestrova ways. Null with a message when the decoder cannot be made.
std::unique_ptr<Way> MakeWay(WayKind kind, const Stream &stream, std::string &error);
std::unique_ptr<Way> MakeWay(const WaySpec &way, const Stream &stream, std::string &error);

}  // namespace decode_bench

#endif
