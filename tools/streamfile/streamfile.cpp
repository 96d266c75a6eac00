// Kestrova stream files and H.264 Annex B helpers.

#include "streamfile.h"

#include <cerrno>
#include <cstring>

namespace kestrova::streamfile {

// Cuts H.264 Annex B bytes into access units, builds and inserts SEI messages, and writes and
// reads a file of one header followed by packets. The byte ranges from FindNals serve the
// splitting, the insertion and the search for the picture size. A Writer puts down the file header
// in Open, appends one packet per Write, and must be closed to learn of late errors. A Reader
// checks that header in Open; Next then takes one packet at a time through DecodePacket, the
// inverse of EncodePacket.
const uint8_t kUserDataUuid[16] = {0x4b, 0x65, 0x73, 0x74, 0x72, 0x6f, 0x76, 0x61,
                                   0x55, 0x73, 0x65, 0x72, 0x44, 0x61, 0x74, 0x61};  // "KestrovaUserData"

namespace {

constexpr char kMagic[8] = {'K', 'E', 'S', 'T', 'R', 'O', 'V', 'A'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxDimension = 16384;

// Little-endian whatever the host's byte order: 04 03 02 01 reads as 0x01020304. Put32 is the
// inverse.
uint32_t Get32(const uint8_t *p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Offsets into the scanned buffer, not copies, so they hold only while that buffer is unchanged.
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
    // A zero just before 00 00 01 is taken as part of a four-byte start code; k > from keeps d[k -
    // 1] inside the range searched.
    auto nextStart = [&](size_t from, size_t &codeBegin, size_t &after) {
        for (size_t k = from; k + 3 <= n; ++k) {
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) {
                codeBegin = (k > from && d[k - 1] == 0) ? k - 1 : k;
                after = k + 3;
                return true;
            }
        }
        return false;
    };
    size_t codeBegin = 0, after = 0;
    if (!nextStart(0, codeBegin, after))
        return nals;
    for (;;) {
        // The last NAL runs to n. In 00 00 00 01 65 00 00 01 the first has begin 0, payload 4 and
        // end 5; the second has payload 8, equal to n, and is dropped as empty.
        Nal nal{codeBegin, after, n};
        i = after;
        size_t nb = 0, na = 0;
        const bool more = nextStart(i, nb, na);
        if (more)
            nal.end = nb;
        if (nal.end > nal.payload)
            nals.push_back(nal);
        if (!more)
            break;
        codeBegin = nb;
        after = na;
    }
    return nals;
}

bool IsSlice(uint8_t type) { return type >= 1 && type <= 5; }

}  // namespace

// A new unit can begin only once the current one has a slice, so parameter sets and SEI stay with
// the picture they precede. Start codes are copied along, and input without a NAL gives no units.
std::vector<Bytes> SplitAccessUnits(const uint8_t *data, size_t n) {
    std::vector<Bytes> units;
    Bytes current;
    bool sliceSeen = false;
    for (const Nal &nal : FindNals(data, n)) {
        const uint8_t type = data[nal.payload] & 0x1F;
        bool starts = false;
        // first_mb_in_slice follows the header byte as an Exp-Golomb code, in which 0 is the
        // single bit 1, so the top bit decides. The second field of a field-coded frame also
        // starts at 0 and gets its own unit.
        if (sliceSeen) {
            if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18))
                starts = true;
            else if (IsSlice(type) && nal.payload + 1 < nal.end && (data[nal.payload + 1] & 0x80))
                starts = true;  // first_mb_in_slice is 0: a new picture
        }
        if (starts) {
            units.push_back(std::move(current));
            current.clear();
            sliceSeen = false;
        }
        current.insert(current.end(), data + nal.begin, data + nal.end);
        if (IsSlice(type))
            sliceSeen = true;
    }
    if (!current.empty())
        units.push_back(std::move(current));
    return units;
}

namespace {

// Reads the bits of an RBSP (emulation prevention bytes removed).
class BitReader {
public:
    explicit BitReader(Bytes rbsp) : d_(std::move(rbsp)) {}
    bool Ok() const { return ok_; }
    // Running past the end clears ok_ for good and gives 0, so a caller may read many fields and
    // check Ok() once. A loop whose length comes from the stream must check it on the way.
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
    // The loop also consumes the 1 that ends the zeros. For 00101, zeros is 2, the base is 3, the
    // remaining bits 01 add 1, and the result is 4.
    uint32_t Ue() {
        int zeros = 0;
        while (Bits(1) == 0 && ok_)
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        if (!ok_)
            return 0;
        return ((1u << zeros) - 1) + Bits(zeros);
    }
    // Maps 1, 2, 3, 4 to 1, -1, 2, -2.
    int32_t Se() {
        const uint32_t k = Ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    Bytes d_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Turns 00 00 03 01 back into 00 00 01.
Bytes Unescape(const uint8_t *p, size_t n) {
    Bytes out;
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

// Expects b just behind the NAL header byte. Fields have no fixed positions, so those ahead of the
// size are read in order even where unused. width and height are set only on success.
bool ReadSpsSize(BitReader &b, uint32_t &width, uint32_t &height) {
    const uint32_t profile = b.Bits(8);
    b.Bits(16);  // constraint flags, level
    b.Ue();      // seq_parameter_set_id
    uint32_t chroma = 1;
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        chroma = b.Ue();
        if (chroma == 3)
            b.Bits(1);
        b.Ue();
        b.Ue();
        b.Bits(1);
        if (b.Bits(1)) {  // scaling matrices
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
                if (!b.Bits(1))
                    continue;
                // Once next is 0 the stream holds no more deltas for this list; reading on would
                // shift the fields that follow.
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64) && b.Ok(); ++j) {
                    if (next != 0)
                        next = (last + b.Se() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
        break;
    default:
        break;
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
        for (uint32_t i = 0; i < cycle && b.Ok(); ++i)
            b.Se();
    }
    b.Ue();     // max_num_ref_frames
    b.Bits(1);  // gaps_in_frame_num_allowed
    const uint32_t mbsWide = b.Ue() + 1;
    const uint32_t unitsHigh = b.Ue() + 1;
    const uint32_t frameMbsOnly = b.Bits(1);
    if (!frameMbsOnly)
        b.Bits(1);
    b.Bits(1);  // direct_8x8_inference
    uint32_t crop[4] = {0, 0, 0, 0};
    if (b.Bits(1))
        for (uint32_t &c : crop)
            c = b.Ue();
    if (!b.Ok() || mbsWide > 1024 || unitsHigh > 1024)
        return false;
    // Cropping counts in chroma units, doubled vertically for field coding. With unitsHigh 68,
    // frameMbsOnly 1 and chroma 1, h is 1088 and unitY 2, so a bottom crop of 4 leaves 1080.
    const uint32_t unitX = chroma == 0 || chroma == 3 ? 1 : 2;
    const uint32_t unitY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
    const uint64_t w = uint64_t{mbsWide} * 16, h = uint64_t{unitsHigh} * 16 * (2 - frameMbsOnly);
    // Summed in 64 bits, since large crop values could wrap and pass the test below.
    const uint64_t cw = uint64_t{unitX} * (uint64_t{crop[0]} + crop[1]);
    const uint64_t ch = uint64_t{unitY} * (uint64_t{crop[2]} + crop[3]);
    if (cw >= w || ch >= h)
        return false;
    width = static_cast<uint32_t>(w - cw);
    height = static_cast<uint32_t>(h - ch);
    return true;
}

}  // namespace

// The first SPS decides: if it cannot be read, a later one is not tried.
bool FindPictureSize(const uint8_t *data, size_t n, uint32_t &width, uint32_t &height) {
    for (const Nal &nal : FindNals(data, n)) {
        if ((data[nal.payload] & 0x1F) != 7)
            continue;
        BitReader b(Unescape(data + nal.payload + 1, nal.end - nal.payload - 1));
        return ReadSpsSize(b, width, height);
    }
    return false;
}

Bytes MakeUserDataSei(const uint8_t (&uuid)[16], const Bytes &payload) {
    Bytes rbsp;
    rbsp.push_back(5);  // user data unregistered
    size_t size = 16 + payload.size();
    // A payload of 300 bytes makes 316 with the UUID, written as FF 3D; exactly 255 would be FF
    // 00.
    while (size >= 255) {
        rbsp.push_back(0xFF);
        size -= 255;
    }
    rbsp.push_back(static_cast<uint8_t>(size));
    rbsp.insert(rbsp.end(), uuid, uuid + 16);
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
    rbsp.push_back(0x80);  // rbsp trailing bits

    Bytes nal = {0, 0, 0, 1, 0x06};
    // Starts at 0 because the header byte 0x06 is not zero. Three zeros go out as 00 00 03 00, so
    // the message cannot imitate a start code.
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            nal.push_back(3);  // emulation prevention
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
}

// The NAL brings its own start code. Repeated calls keep their order, each landing next to the
// slice; without a slice it goes to the end. Inserting makes the offsets stale, hence the
// immediate return.
void InsertBeforeFirstSlice(Bytes &au, const Bytes &nal) {
    for (const Nal &n : FindNals(au.data(), au.size())) {
        if (IsSlice(au[n.payload] & 0x1F)) {
            au.insert(au.begin() + static_cast<ptrdiff_t>(n.begin), nal.begin(), nal.end());
            return;
        }
    }
    au.insert(au.end(), nal.begin(), nal.end());
}

// The length field has 16 bits, so text must stay within 65535 bytes. Values 1 and 2 with "Hi"
// give 01 00 02 00 02 00 48 69.
Bytes MakeUserDataBlock(uint16_t value1, uint16_t value2, const std::string &text) {
    Bytes b;
    b.reserve(6 + text.size());
    for (uint16_t v : {value1, value2, static_cast<uint16_t>(text.size())}) {
        b.push_back(static_cast<uint8_t>(v & 0xFF));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// The header holds one frame size and a count, so frames must match in size. A refused packet
// leaves out as it was.
bool EncodePacket(const Packet &p, Bytes &out, std::string &error) {
    if (p.audio.size() > 0xFFFF) {
        error = "more than 65535 audio frames in one packet";
        return false;
    }
    for (const Bytes &f : p.audio) {
        if (f.size() != p.audioFrameSize) {
            error = "audio frames of one packet differ in size";
            return false;
        }
    }
    const uint64_t total = kPacketHeaderBytes + uint64_t{p.video.size()} +
                           uint64_t{p.audio.size()} * uint64_t{p.audioFrameSize};
    if (total > kMaxPacketBytes) {
        error = "packet of " + std::to_string(total) + " bytes exceeds " + std::to_string(kMaxPacketBytes);
        return false;
    }
    // Header bytes not set below stay zero; DecodePacket does not look at them.
    out.assign(kPacketHeaderBytes, 0);
    Put32(&out[4], static_cast<uint32_t>(total));
    Put32(&out[16], p.timestamp);
    Put32(&out[20], static_cast<uint32_t>(p.video.size()));
    Put16(&out[24], static_cast<uint16_t>(p.audio.size()));
    Put16(&out[26], p.audioFrameSize);
    out[28] = p.audioCoder;
    out.reserve(static_cast<size_t>(total));
    out.insert(out.end(), p.video.begin(), p.video.end());
    for (const Bytes &f : p.audio)
        out.insert(out.end(), f.begin(), f.end());
    return true;
}

bool DecodePacket(const uint8_t *d, size_t n, Packet &p, std::string &error) {
    if (n < kPacketHeaderBytes) {
        error = "packet shorter than its 32-byte header";
        return false;
    }
    // Read as signed, so a length with its top bit set turns negative and fails the first
    // comparison.
    const auto declared = static_cast<int32_t>(Get32(d + 4));
    if (declared < static_cast<int32_t>(kPacketHeaderBytes) || static_cast<uint32_t>(declared) > kMaxPacketBytes ||
        static_cast<size_t>(declared) != n) {
        error = "packet length field " + std::to_string(declared) + " does not match the packet's " +
                std::to_string(n) + " bytes";
        return false;
    }
    const uint32_t vlen = Get32(d + 20);
    const uint16_t count = Get16(d + 24);
    const uint16_t size = Get16(d + 26);
    const size_t rest = n - kPacketHeaderBytes;
    // Testing vlen first keeps rest - vlen from wrapping. With rest 1640 and vlen 1000, two frames
    // of 320 bytes fit exactly.
    if (vlen > rest || size_t{count} * size != rest - vlen) {
        error = "packet's video length " + std::to_string(vlen) + " and " + std::to_string(count) +
                " audio frames of " + std::to_string(size) + " bytes do not fill its " + std::to_string(rest) +
                " payload bytes";
        return false;
    }
    p.timestamp = Get32(d + 16);
    p.video.assign(d + kPacketHeaderBytes, d + kPacketHeaderBytes + vlen);
    p.audioFrameSize = size;
    p.audioCoder = d[28];
    p.audio.clear();
    const uint8_t *a = d + kPacketHeaderBytes + vlen;
    for (uint16_t i = 0; i < count; ++i)
        p.audio.emplace_back(a + size_t{i} * size, a + (size_t{i} + 1) * size);
    return true;
}

bool Writer::Open(const std::string &path, const FileInfo &info, std::string &error) {
    path_ = path;
    file_.reset(std::fopen(path.c_str(), "wb"));
    if (!file_) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // Zeroed, so header bytes that no field covers are written as zeros.
    uint8_t h[kFileHeaderBytes] = {};
    std::memcpy(h, kMagic, sizeof kMagic);
    Put32(h + 8, kVersion);
    Put32(h + 12, info.width);
    Put32(h + 16, info.height);
    Put32(h + 20, info.fpsNum);
    Put32(h + 24, info.fpsDen);
    if (std::fwrite(h, 1, sizeof h, file_.get()) != sizeof h) {
        error = path + ": write failed";
        return false;
    }
    return true;
}

bool Writer::Write(const Packet &p, std::string &error) {
    Bytes raw;
    if (!EncodePacket(p, raw, error))
        return false;
    if (std::fwrite(raw.data(), 1, raw.size(), file_.get()) != raw.size()) {
        error = path_ + ": write failed";
        return false;
    }
    return true;
}

// fclose writes out what is still buffered, so a full disk may show only here. The handle is
// released first because it must not be closed again even when fclose fails; a second call finds
// null and succeeds.
bool Writer::Close(std::string &error) {
    std::FILE *f = file_.release();
    if (f && std::fclose(f) != 0) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Reader::Open(const std::string &path, std::string &error) {
    path_ = path;
    file_.reset(std::fopen(path.c_str(), "rb"));
    if (!file_) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    uint8_t h[kFileHeaderBytes];
    if (std::fread(h, 1, sizeof h, file_.get()) != sizeof h || std::memcmp(h, kMagic, sizeof kMagic) != 0) {
        error = path + ": not a Kestrova stream file (no KESTROVA header)";
        return false;
    }
    if (Get32(h + 8) != kVersion) {
        error = path + ": unsupported stream file version " + std::to_string(Get32(h + 8));
        return false;
    }
    info_.width = Get32(h + 12);
    info_.height = Get32(h + 16);
    info_.fpsNum = Get32(h + 20);
    info_.fpsDen = Get32(h + 24);
    // info_ is already filled when this fails, so it counts only after Open returns true.
    if (info_.width > kMaxDimension || info_.height > kMaxDimension || info_.fpsNum == 0 || info_.fpsDen == 0) {
        error = path + ": bad picture size or frame rate in the file header";
        return false;
    }
    return true;
}

// False means the end or a failure; only an empty error tells the end, hence the clear before
// anything else.
bool Reader::Next(Bytes &raw, Packet &p, std::string &error) {
    error.clear();
    const std::string where = path_ + ": packet " + std::to_string(index_) + ": ";
    uint8_t h[kPacketHeaderBytes];
    const size_t got = std::fread(h, 1, sizeof h, file_.get());
    // A file may end only between packets: no byte at all is the normal end, 1 to 31 bytes are an
    // error.
    if (got == 0 && std::feof(file_.get()))
        return false;
    if (got != sizeof h) {
        error = where + "truncated header";
        return false;
    }
    const auto declared = static_cast<int32_t>(Get32(h + 4));
    // Checked before the resize, so a damaged length cannot claim more memory than kMaxPacketBytes
    // or make body wrap.
    if (declared < static_cast<int32_t>(kPacketHeaderBytes) || static_cast<uint32_t>(declared) > kMaxPacketBytes) {
        error = where + "bad packet length " + std::to_string(declared);
        return false;
    }
    raw.assign(h, h + sizeof h);
    raw.resize(static_cast<size_t>(declared));
    const size_t body = raw.size() - sizeof h;
    if (std::fread(raw.data() + sizeof h, 1, body, file_.get()) != body) {
        error = where + "truncated: the file ends inside the packet";
        return false;
    }
    if (!DecodePacket(raw.data(), raw.size(), p, error)) {
        error = where + error;
        return false;
    }
    ++index_;
    return true;
}

}  // namespace kestrova::streamfile
