/*
 * Both directions make one pass with a running count of zero bytes, so Unescape takes out what
 * AppendEscaped put in.
 */
#include "media/rbsp.h"

namespace kestrova::media {

std::vector<uint8_t> Unescape(const uint8_t *p, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(p[i]);
        zeros = p[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

void AppendEscaped(std::vector<uint8_t> &nal, const std::vector<uint8_t> &rbsp) {
    nal.reserve(nal.size() + rbsp.size() + rbsp.size() / 64 + 1);
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            nal.push_back(3);
            // The inserted 3 breaks the run, so 00 00 00 00 becomes 00 00 03 00 00.
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

}  // namespace kestrova::media
