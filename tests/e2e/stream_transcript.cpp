/*
 * Plays a stream file through the module and flattens each Decode call into a byte record, so that
 * two runs can be compared by plain equality. Packets go from the reader to Decode and on to
 * Record, and the drain calls follow the same path. DescribeRecord reads the leading fields back
 * by fixed offsets, so it must change together with the order in which Record writes them.
 */
#include "stream_transcript.h"

#include "kestrova/kestrova.h"
#include "streamfile.h"

#include <cstring>

namespace kestrova::test {

// The names become file names and test names, and googletest allows only letters, digits and
// underscores in the latter.
const std::vector<PackedStream> kPackedStreams = {
    {"cavlc_alaw", &kCavlcStream, "Alaw", "3:5:6:hello:there"},
    {"cabac_g726", &kCabacStream, "G726_32", nullptr},
    {"interlaced_aac", &kInterlacedStream, "AacMono16k", "1:1:2:fields"},
    {"h265_alaw", &kH265Stream, "Alaw", "2:7:8:hevc"},
    {"h265_fields", &kH265FieldStream, nullptr, nullptr},
};

void PrintTo(const PackedStream &s, std::ostream *os) { *os << s.name; }

namespace {

// Least significant byte first on any machine: 0x1234 becomes 34 12 00 00.
void Put32(Bytes &b, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t Get32(const Bytes &b, size_t at) {
    return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

// Variable parts have their length written ahead of them. A call with no picture, audio or text
// gives 20 bytes: the result, two zero lengths and the two user values.
Bytes Record(int32_t result, const DecodeOutput &out) {
    Bytes r;
    Put32(r, static_cast<uint32_t>(result));
    if (result == 0) {
        Put32(r, out.u32PicSize);
        Put32(r, out.u32PicWidth);
        Put32(r, out.u32PicHeight);
        Put32(r, out.u32TimeStamp);
        r.insert(r.end(), out.pucPicture, out.pucPicture + out.u32PicSize);
    }
    const uint32_t audio = out.s32AudioLen > 0 ? static_cast<uint32_t>(out.s32AudioLen) : 0;
    Put32(r, audio);
    if (audio > 0) r.insert(r.end(), out.pucAudio, out.pucAudio + audio);
    const size_t text = strnlen(out.szUserText, sizeof out.szUserText);
    Put32(r, static_cast<uint32_t>(text));
    r.insert(r.end(), out.szUserText, out.szUserText + text);
    Put32(r, out.u32UserVal1);
    Put32(r, out.u32UserVal2);
    return r;
}

}  // namespace

bool TranscribeStreamFile(const std::filesystem::path &file, std::vector<Bytes> &records, std::string &error) {
    records.clear();
    streamfile::Reader reader;
    if (!reader.Open(file.string(), error)) return false;
    if (Initial() != 0) {
        error = "Initial failed: the companion libraries were not found";
        return false;
    }
    const int32_t size[2] = {static_cast<int32_t>(reader.Info().width), static_cast<int32_t>(reader.Info().height)};
    int32_t handle = -1;
    if (Create(&handle, size) != 0) {
        Cleanup();
        error = "Create failed";
        return false;
    }
    Bytes raw;
    streamfile::Packet packet;
    DecodeOutput out;
    for (;;) {
        streamfile::Damage damage;
        const auto read = reader.Read(raw, packet, damage);
        if (read == streamfile::Reader::Result::End) break;
        // Leaves the loop instead of returning, so that Release and Cleanup still run; the error
        // set here also skips the drain.
        if (read == streamfile::Reader::Result::Damage) {
            error = "damaged stream file at offset " + std::to_string(damage.offset) + ": " + damage.what;
            break;
        }
        // Cleared before each call, so that a field the module leaves alone does not carry over
        // the last call's value.
        std::memset(&out, 0, sizeof out);
        const int32_t r = Decode(handle, raw.data(), static_cast<int32_t>(raw.size()), &out);
        records.push_back(Record(r, out));
    }
    for (int guard = 0; error.empty(); ++guard) {
        if (guard > 64) {
            error = "the drain never ends";
            break;
        }
        std::memset(&out, 0, sizeof out);
        const int32_t r = Decode(handle, nullptr, 0, &out);
        records.push_back(Record(r, out));
        // Tested after the push, so the call that ends the drain is part of the transcript too.
        if (r != 0) break;
    }
    Release(handle);
    Cleanup();
    return error.empty();
}

std::string DescribeRecord(const Bytes &record) {
    if (record.size() < 4) return "(short record)";
    const auto result = static_cast<int32_t>(Get32(record, 0));
    std::string s = "result " + std::to_string(result);
    // The result and the four picture fields fill the first 20 bytes: size at 4, width at 8,
    // height at 12, timestamp at 16.
    if (result == 0 && record.size() >= 20)
        s += ", picture " + std::to_string(Get32(record, 8)) + "x" + std::to_string(Get32(record, 12)) + " of " +
             std::to_string(Get32(record, 4)) + " bytes at " + std::to_string(Get32(record, 16));
    return s + ", " + std::to_string(record.size()) + " bytes in all";
}

}  // namespace kestrova::test
