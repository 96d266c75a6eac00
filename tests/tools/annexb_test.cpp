// The Annex B helpers the packer reads and rewrites access units with: H.265
// parameter sets moved in front of the units that came before them, every
// byte kept; whether a unit holds a slice.

#include "annexb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace sf = kestrova::streamfile;
using sf::Bytes;

// Start codes and two-byte H.265 NAL headers (layer 0, TemporalId 0).
const Bytes kAud = {0, 0, 0, 1, 0x46, 0x01, 0x50};
const Bytes kSei = {0, 0, 1, 0x4e, 0x01, 0x01, 0x01, 0x08, 0x80};
const Bytes kVps = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01};
const Bytes kSps = {0, 0, 1, 0x42, 0x01, 0x01, 0x01};
const Bytes kPps = {0, 0, 1, 0x44, 0x01, 0xc1};
const Bytes kIdr = {0, 0, 1, 0x26, 0x01, 0xaf, 0x00};  // ends in a zero before the next start code
const Bytes kEmpty = {0, 0, 1};                        // a start code with nothing after it

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string Hex(const Bytes &b) {
    std::string s;
    for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15], s += ' ';
    return s;
}

TEST(ParameterSetsFirst, MovesTheSetsBeforeEveryOtherUnit) {
    const struct {
        const char *name;
        Bytes in, want;
    } rows[] = {
        {"SEI before the sets", Join({kSei, kVps, kSps, kPps, kIdr}), Join({kVps, kSps, kPps, kSei, kIdr})},
        {"the delimiter stays first", Join({kAud, kSei, kVps, kSps, kPps, kIdr}),
         Join({kAud, kVps, kSps, kPps, kSei, kIdr})},
        {"already in order", Join({kAud, kVps, kSps, kPps, kSei, kIdr}), Join({kAud, kVps, kSps, kPps, kSei, kIdr})},
        {"no parameter sets", Join({kSei, kIdr}), Join({kSei, kIdr})},
        {"bytes before the first start code stay", Join({{0xaa, 0xbb}, kSei, kPps, kIdr}),
         Join({{0xaa, 0xbb}, kPps, kSei, kIdr})},
        // Start codes with nothing after them go with the unit before them.
        {"empty start codes are kept", Join({kSei, kEmpty, kEmpty, kVps, kEmpty, kSps, kPps, kIdr}),
         Join({kVps, kEmpty, kSps, kPps, kSei, kEmpty, kEmpty, kIdr})},
    };
    for (const auto &row : rows) {
        Bytes au = row.in;
        sf::ParameterSetsFirst(au);
        EXPECT_EQ(Hex(au), Hex(row.want)) << row.name;
    }
}

TEST(ParameterSetsFirst, KeepsEveryByteOfDamagedUnits) {
    // Runs of zeros and start codes that FindNals' empty units and trailing
    // zeros fall between, as the fuzzer found them.
    const Bytes damaged = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x0a, 0xd9, 0,    0,    1,    0x44, 0,    0, 3,
                           0, 4, 0, 0, 0,    0,    0,    0,    1,    0x67, 0x42, 0xc0, 0x0a, 0xd9, 0, 0,
                           1, 0, 0, 0, 1,    0x0b, 0x0b, 0,    0,    1,    0x0b, 0x0b, 0,    0,    0, 0,
                           0, 0, 0, 0, 1,    0,    0,    0,    0xfa, 0,    0x06, 0,    0x02};
    for (size_t cut = 0; cut <= damaged.size(); ++cut) {
        Bytes au(damaged.begin(), damaged.begin() + ptrdiff_t(cut));
        Bytes sortedIn = au;
        sf::ParameterSetsFirst(au);
        Bytes sortedOut = au;
        std::sort(sortedIn.begin(), sortedIn.end());
        std::sort(sortedOut.begin(), sortedOut.end());
        EXPECT_EQ(sortedOut, sortedIn) << "the first " << cut << " bytes";
    }
}

TEST(HoldsSlice, TellsTheUnitsThatGiveAPicture) {
    const Bytes h264Aud = {0, 0, 0, 1, 0x09, 0xf0}, h264Sps = {0, 0, 1, 0x67, 0x42}, h264Pps = {0, 0, 1, 0x68, 0xce},
                h264Idr = {0, 0, 1, 0x65, 0x88}, h264P = {0, 0, 1, 0x41, 0x9a}, h264Filler = {0, 0, 1, 0x0c, 0xff};
    const struct {
        const char *name;
        Bytes unit;
        sf::VideoCodec codec;
        bool slice;
    } rows[] = {
        {"H.264 IDR", Join({h264Aud, h264Sps, h264Pps, h264Idr}), sf::VideoCodec::H264, true},
        {"H.264 P slice", Join({h264Aud, h264P}), sf::VideoCodec::H264, true},
        {"H.264 parameter sets alone", Join({h264Aud, h264Sps, h264Pps}), sf::VideoCodec::H264, false},
        {"H.264 filler", Join({h264Aud, h264Filler}), sf::VideoCodec::H264, false},
        {"H.265 IDR", Join({kAud, kVps, kSps, kPps, kSei, kIdr}), sf::VideoCodec::H265, true},
        {"H.265 parameter sets alone", Join({kAud, kVps, kSps, kPps, kSei}), sf::VideoCodec::H265, false},
        {"a start code alone", kEmpty, sf::VideoCodec::H265, false},
        {"nothing", {}, sf::VideoCodec::H264, false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(sf::HoldsSlice(row.unit.data(), row.unit.size(), row.codec), row.slice) << row.name;
}

}  // namespace
