// H.264 Annex B: access units, the picture size of the SPS, user-data SEI.

#include "annexb.h"

namespace kestrova::streamfile {

// The extern declaration in annexb.h gives this array external linkage; a namespace-scope const
// would otherwise be private to this source file.
const uint8_t kUserDataUuid[16] = {0x4b, 0x65, 0x73, 0x74, 0x72, 0x6f, 0x76, 0x61,
                                   0x55, 0x73, 0x65, 0x72, 0x44, 0x61, 0x74, 0x61};  // "KestrovaUserData"

namespace {

struct Nal {
    size_t begin;    // first byte of the start code
    size_t payload;  // first byte after the start code (the NAL header)
    size_t end;
};

// The NAL units of an Annex B stream; bytes before the first start code are
// dropped.
std::vector<Nal> FindNals(const uint8_t *d, size_t n) {
    std::vector<Nal> nals;
    size_t i = 0;
    auto nextStart = [&](size_t from, size_t &codeBegin, size_t &after) {
        for (size_t k = from; k + 3 <= n; ++k) {
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) {
                // A zero just before the three-byte code makes it a four-byte one. k > from keeps
                // the look-back inside the searched range.
                codeBegin = (k > from && d[k - 1] == 0) ? k - 1 : k;
                after = k + 3;
                return true;
            }
        }
        return false;
    };
    size_t codeBegin = 0, after = 0;
    if (!nextStart(0, codeBegin, after)) return nals;
    for (;;) {
        Nal nal{codeBegin, after, n};
        i = after;
        size_t nb = 0, na = 0;
        const bool more = nextStart(i, nb, na);
        if (more) nal.end = nb;
        // Two start codes in a row have nothing between them. Dropping that entry lets callers
        // read the header byte at payload without a length check.
        if (nal.end > nal.payload) nals.push_back(nal);
        if (!more) break;
        codeBegin = nb;
        after = na;
    }
    return nals;
}

bool IsSlice(uint8_t type) { return type >= 1 && type <= 5; }

}  // namespace

// NAL units collect in current, and sliceSeen tells whether it already holds a slice; only then
// can another NAL close it. Parameter sets ahead of the first slice therefore share its unit.
// Input without a start code gives no units.
std::vector<Bytes> SplitAccessUnits(const uint8_t *data, size_t n) {
    std::vector<Bytes> units;
    Bytes current;
    bool sliceSeen = false;
    for (const Nal &nal : FindNals(data, n)) {
        const uint8_t type = data[nal.payload] & 0x1F;
        bool starts = false;
        // Exp-Golomb codes 0 as the single bit 1, so the top bit after the NAL header is enough to
        // spot first_mb_in_slice 0.
        if (sliceSeen) {
            if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18)) starts = true;
            else if (IsSlice(type) && nal.payload + 1 < nal.end && (data[nal.payload + 1] & 0x80))
                starts = true;  // first_mb_in_slice is 0: a new picture
        }
        if (starts) {
            units.push_back(std::move(current));
            current.clear();
            sliceSeen = false;
        }
        current.insert(current.end(), data + nal.begin, data + nal.end);
        if (IsSlice(type)) sliceSeen = true;
    }
    if (!current.empty()) units.push_back(std::move(current));
    return units;
}

namespace {

// Reads the bits of an RBSP (emulation prevention bytes removed).
class BitReader {
public:
    explicit BitReader(Bytes rbsp) : d_(std::move(rbsp)) {}
    bool Ok() const { return ok_; }
    // Most significant bit first. Past the end it returns 0 and clears ok_, which is never set
    // again, so a parser can read on and ask Ok() once at the end.
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= d_.size() * 8) {
                ok_ = false;
                return 0;
            }
            v = (v << 1) | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
            ++pos_;
        }
        return v;
    }
    // Unsigned Exp-Golomb: counts zeros up to the first 1, then reads that many more bits. 00101
    // has two zeros, then 01, giving 3 + 1 = 4. More than 31 zeros fail, as the shift would exceed
    // 32 bits.
    uint32_t Ue() {
        int zeros = 0;
        while (Bits(1) == 0 && ok_)
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        if (!ok_) return 0;
        return ((1u << zeros) - 1) + Bits(zeros);
    }
    // Maps the codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2.
    int32_t Se() {
        const uint32_t k = Ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    Bytes d_;
    size_t pos_ = 0;
    bool ok_ = true;
};

Bytes Unescape(const uint8_t *p, size_t n) {
    Bytes out;
    out.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            // Counting starts afresh after a dropped byte, so 00 00 03 00 00 03 loses both threes.
            zeros = 0;
            continue;
        }
        out.push_back(p[i]);
        zeros = p[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Expects b to stand just after the NAL header byte. Unused fields must still be read, in this
// order, because their variable lengths decide where the next one starts. width and height are
// written only on success.
bool ReadSpsSize(BitReader &b, uint32_t &width, uint32_t &height) {
    const uint32_t profile = b.Bits(8);
    b.Bits(16);  // constraint flags, level
    b.Ue();      // seq_parameter_set_id
    uint32_t chroma = 1;
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        chroma = b.Ue();
        if (chroma == 3) b.Bits(1);
        b.Ue();
        b.Ue();
        b.Bits(1);
        if (b.Bits(1)) {  // scaling matrices
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                if (!b.Bits(1)) continue;
                // Entries are coded as differences from the previous one; once next is 0, the rest
                // of the list has no deltas to read. With last 8, a delta of -10 gives -2, which
                // wraps to 254.
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64) && b.Ok(); ++j) {
                    if (next != 0)
                        // 64 bits: a damaged delta may be far outside -128..127.
                        next = static_cast<int>(((last + static_cast<int64_t>(b.Se())) % 256 + 256) % 256);
                    last = next == 0 ? last : next;
                }
            }
        }
        break;
    default: break;
    }
    b.Ue();  // log2_max_frame_num
    const uint32_t pocType = b.Ue();
    if (pocType == 0) {
        b.Ue();
    } else if (pocType == 1) {
        b.Bits(1);
        b.Se();
        b.Se();
        const uint32_t cycle = b.Ue();
        // Damaged data can make cycle huge; Ok() ends the loop when the bits run out.
        for (uint32_t i = 0; i < cycle && b.Ok(); ++i) b.Se();
    }
    b.Ue();     // max_num_ref_frames
    b.Bits(1);  // gaps_in_frame_num_allowed
    const uint32_t mbsWide = b.Ue() + 1;
    const uint32_t unitsHigh = b.Ue() + 1;
    const uint32_t frameMbsOnly = b.Bits(1);
    if (!frameMbsOnly) b.Bits(1);
    b.Bits(1);  // direct_8x8_inference
    uint32_t crop[4] = {0, 0, 0, 0};
    if (b.Bits(1))
        for (uint32_t &c : crop) c = b.Ue();
    if (!b.Ok() || mbsWide > 1024 || unitsHigh > 1024) return false;
    // Crop counts are in units that depend on chroma subsampling and field coding. For 1080 lines
    // of progressive 4:2:0, 68 * 16 = 1088, and a bottom crop of 4 times unitY 2 removes 8.
    const uint32_t unitX = chroma == 0 || chroma == 3 ? 1 : 2;
    const uint32_t unitY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    const uint64_t w = uint64_t{mbsWide} * 16, h = uint64_t{unitsHigh} * 16 * (2 - frameMbsOnly);
    const uint64_t cw = uint64_t{unitX} * (uint64_t{crop[0]} + crop[1]);
    const uint64_t ch = uint64_t{unitY} * (uint64_t{crop[2]} + crop[3]);
    if (cw >= w || ch >= h) return false;
    width = static_cast<uint32_t>(w - cw);
    height = static_cast<uint32_t>(h - ch);
    return true;
}

}  // namespace

bool FindPictureSize(const uint8_t *data, size_t n, uint32_t &width, uint32_t &height) {
    for (const Nal &nal : FindNals(data, n)) {
        if ((data[nal.payload] & 0x1F) != 7) continue;
        BitReader b(Unescape(data + nal.payload + 1, nal.end - nal.payload - 1));
        // The first SPS decides the result, even if it cannot be read; later ones are not tried.
        return ReadSpsSize(b, width, height);
    }
    return false;
}

Bytes MakeUserDataSei(const uint8_t (&uuid)[16], const Bytes &payload) {
    Bytes rbsp;
    rbsp.push_back(5);  // user data unregistered
    size_t size = 16 + payload.size();
    // The size is a run of 0xFF bytes plus a remainder below 255: 316 becomes FF 3D, and 255
    // becomes FF 00.
    while (size >= 255) {
        rbsp.push_back(0xFF);
        size -= 255;
    }
    rbsp.push_back(static_cast<uint8_t>(size));
    rbsp.insert(rbsp.end(), uuid, uuid + 16);
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
    rbsp.push_back(0x80);  // rbsp trailing bits

    Bytes nal = {0, 0, 0, 1, 0x06};
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // Without this, 00 00 01 inside the message would look like a start code; it is written as
        // 00 00 03 01.
        if (zeros >= 2 && b <= 3) {
            nal.push_back(3);  // emulation prevention
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
}

void InsertBeforeFirstSlice(Bytes &au, const Bytes &nal) {
    for (const Nal &n : FindNals(au.data(), au.size())) {
        if (IsSlice(au[n.payload] & 0x1F)) {
            // Inserting makes the offsets from FindNals stale, hence the immediate return.
            au.insert(au.begin() + static_cast<ptrdiff_t>(n.begin), nal.begin(), nal.end());
            return;
        }
    }
    au.insert(au.end(), nal.begin(), nal.end());
}

Bytes MakeUserDataBlock(uint16_t value1, uint16_t value2, const std::string &text) {
    Bytes b;
    b.reserve(6 + text.size());
    // Low byte first: 0x1234 is stored as 34 12.
    for (uint16_t v : {value1, value2, static_cast<uint16_t>(text.size())}) {
        b.push_back(static_cast<uint8_t>(v & 0xFF));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

}  // namespace kestrova::streamfile
