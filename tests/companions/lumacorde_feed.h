// How the tests of libLumacorde feed it: an access unit the module's way,
// the drain, a whole stream; what they keep of a picture; and what they
// measure.
#ifndef KESTROVA_TESTS_LUMACORDE_FEED_H
#define KESTROVA_TESTS_LUMACORDE_FEED_H

#include "h264_library.h"
#include "media.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/mem.h>
}

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova::test {

inline DecoderPtr Open(int width, int height, uint32_t word4 = 4, uint32_t word48 = 48) {
    H264CreateParam p{
        0, 0, static_cast<uint32_t>((width + 15) / 16), static_cast<uint32_t>((height + 15) / 16), word4, word48, 0, 0};
    return DecoderPtr(Hi264DecCreate(&p));
}

// What the test keeps of one picture: its record and a packed copy of it.
struct Picture {
    OutFrame rec;
    Bytes planes;  // W x H luma, then the two chroma planes, packed
    bool hasUserData;
    Bytes userData;
};

inline Picture Take(const OutFrame &f) {
    Picture p{f, PackPlanes(f), f.pstOutUserData != nullptr, {}};
    if (p.hasUserData)
        p.userData.assign(f.pstOutUserData->pucBytes, f.pstOutUserData->pucBytes + f.pstOutUserData->u32ByteCount);
    return p;
}

// Feeds one access unit the way the module does: the data once, then calls
// without data until -1 or -2. Timestamps are the access unit's number + 1.
inline int32_t FeedPacket(void *h, const Bytes &au, uint64_t ts, std::vector<Picture> &pics) {
    OutFrame f{};
    int32_t r = Hi264DecFrame(h, au.data(), static_cast<uint32_t>(au.size()), ts, &f, HI264_FLAG_NONE);
    for (int guard = 0; r != -1 && r != -2; ++guard) {
        if (guard > 16) {
            ADD_FAILURE() << "the library never answers -1 or -2";
            break;
        }
        if (r == 0) pics.push_back(Take(f));
        r = Hi264DecFrame(h, nullptr, 0, ts, &f, HI264_FLAG_NONE);
    }
    return r;
}

// Drains with flags 1 until -2; returns the number of calls that gave a picture.
inline size_t Drain(void *h, std::vector<Picture> &pics) {
    OutFrame f{};
    size_t n = 0;
    for (int guard = 0; guard < 64; ++guard) {
        const int32_t r = Hi264DecFrame(h, nullptr, 0, 0, &f, HI264_FLAG_DRAIN);
        if (r == -2) return n;
        EXPECT_EQ(r, 0) << "a drain gives a picture or -2";
        if (r != 0) return n;
        pics.push_back(Take(f));
        ++n;
    }
    ADD_FAILURE() << "the drain never ends";
    return n;
}

inline std::vector<Picture> DecodeStream(void *h, const std::vector<Bytes> &aus) {
    std::vector<Picture> pics;
    for (size_t i = 0; i < aus.size(); ++i) FeedPacket(h, aus[i], i + 1, pics);
    Drain(h, pics);
    return pics;
}

// PSNR in dB of n bytes of a against b (99 for equal bytes).
inline double Psnr(const uint8_t *a, const uint8_t *b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// libavutil refuses every allocation above the limit while this lives.
class AllocationLimit {
public:
    explicit AllocationLimit(size_t bytes) { av_max_alloc(bytes); }
    ~AllocationLimit() { av_max_alloc(INT_MAX); }
    AllocationLimit(const AllocationLimit &) = delete;
    AllocationLimit &operator=(const AllocationLimit &) = delete;
};

}  // namespace kestrova::test

#endif
