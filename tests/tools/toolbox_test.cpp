// The tools' shared parts: the stream-file reader's resync over synthetic
// damage, and the helpers whose mistakes would pass through the tools
// unseen (ADTS headers, WxH).

#include "cli.h"
#include "media/adts.h"
#include "media/le.h"
#include "media/wav.h"
#include "streamfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

namespace sf = kestrova::streamfile;
using sf::Bytes;

// Writes a good stream file of twelve packets for each test, then keeps its bytes and the start of
// each packet. Tests copy those bytes, damage the copy at known packet offsets and write it back
// over the same path for a Reader to open. A failed ASSERT in SetUp skips the test body but not
// TearDown, so the file is still removed.
class StreamFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own name is part of the path, so tests of this fixture running side by side
        // do not overwrite each other's file.
        path_ = (std::filesystem::temp_directory_path() /
                 ("kestrova-toolbox-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".kst"))
                    .string();
        sf::Writer w;
        std::string error;
        ASSERT_TRUE(w.Open(path_, {64, 48, 25, 1}, error)) << error;
        for (uint32_t i = 0; i < kPackets; ++i) {
            sf::Packet p;
            p.timestamp = 1 + 40 * i;
            // Video bytes that hold the sync word, to show it is not taken for a packet there.
            p.video.assign(100 + i, uint8_t(i));
            std::memcpy(&p.video[10], sf::kSyncWord, 4);
            p.audioCoder = 2;
            p.audioFrameSize = 8;
            // Gives 0, 1 or 2 audio frames of 8 bytes, matching audioFrameSize. With the growing
            // video, packet lengths vary, so offsets cannot be worked out from one fixed stride:
            // packet 4 carries 104 video and 8 audio bytes, packet 5 carries 105 and 16.
            p.audio.assign(i % 3, Bytes(8, 0xD5));
            // Taken before the write, so offsets_[i] is where packet i begins, counted from the
            // start of the file.
            offsets_.push_back(size_t(w.Written()));
            ASSERT_TRUE(w.Write(p, error)) << error;
        }
        // The writer must be closed before the file is read back, or buffered bytes could be
        // absent from file_.
        ASSERT_TRUE(w.Close(error)) << error;
        std::ifstream in(path_, std::ios::binary);
        file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // Packets and damage go into separate lists, so a test can check each in order but not how the
    // two interleave.
    struct Read {
        std::vector<uint32_t> timestamps;
        std::vector<sf::Damage> damage;
    };
    // Replaces the file at path_ with the given bytes and reads it to the end. The open is checked
    // with EXPECT because ASSERT cannot be used in a function that returns a value.
    Read ReadBack(const Bytes &bytes) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the reader opens it.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        sf::Reader r;
        std::string error;
        Read out;
        EXPECT_TRUE(r.Open(path_, error)) << error;
        Bytes raw;
        sf::Packet p;
        sf::Damage d;
        // Damage does not stop the loop: a result that is neither End nor Packet is recorded as
        // damage and reading goes on.
        for (sf::Reader::Result res; (res = r.Read(raw, p, d)) != sf::Reader::Result::End;) {
            if (res == sf::Reader::Result::Packet) out.timestamps.push_back(p.timestamp);
            else out.damage.push_back(d);
        }
        return out;
    }

    static constexpr uint32_t kPackets = 12;
    std::string path_;
    // The intact file. Tests change copies of it, never this one.
    Bytes file_;
    std::vector<size_t> offsets_;
};

TEST_F(StreamFileTest, ResyncsAtTheNextPacket) {
    // Each row damages a copy by packet offset: bytes 0 to 3 of a packet are the sync word, 4 to 7
    // its length, and the header takes 32 bytes. In the row over two headers the zeroes start 8
    // bytes into packet 4's video and end after packet 6's sync word and length, so packets 5 and
    // 6 are lost while 4 is still delivered.
    const struct {
        const char *name;
        std::function<void(Bytes &, const std::vector<size_t> &)> damage;
        std::vector<uint32_t> lost;  // packet numbers
        size_t damagedAt;            // packet number of the first damage
        // Expected only where the sync word and length are intact but the packet's inner sizes do
        // not add up to that length.
        bool refused;
    } cases[] = {
        {"intact", [](Bytes &, auto &) {}, {}, 0, false},
        {"zeroed header", [](Bytes &b, auto &at) { std::memset(&b[at[3]], 0, 32); }, {3}, 3, false},
        // Zeroes inside a packet's video leave it whole (the decoder sees the damage).
        {"zeroes from one packet's video over two headers",
         [](Bytes &b, auto &at) { std::memset(&b[at[4] + 40], 0, at[6] + 8 - at[4] - 40); },
         {5, 6},
         5,
         false},
        {"length too large", [](Bytes &b, auto &at) { b[at[7] + 6] = 0x30; }, {7}, 7, false},
        {"length below a header", [](Bytes &b, auto &at) { std::memset(&b[at[7] + 4], 0, 4); }, {7}, 7, false},
        {"fields that do not fill", [](Bytes &b, auto &at) { ++b[at[2] + 24]; }, {2}, 2, true},
        {"cut inside the last packet", [](Bytes &b, auto &at) { b.resize(at[11] + 40); }, {11}, 11, false},
        {"cut inside the last header", [](Bytes &b, auto &at) { b.resize(at[11] + 3); }, {11}, 11, false},
        {"bytes inserted", [](Bytes &b, auto &at) { b.insert(b.begin() + ptrdiff_t(at[5]), 7, 'K'); }, {}, 5, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = file_;
        c.damage(bytes, offsets_);
        const Read got = ReadBack(bytes);
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < kPackets; ++i)
            if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) want.push_back(1 + 40 * i);
        EXPECT_EQ(got.timestamps, want);
        if (std::string(c.name) == "intact") {
            EXPECT_TRUE(got.damage.empty());
            continue;
        }
        // Neighbouring losses must come as one stretch: packets 5 and 6 lost together give one
        // damage record, not two.
        ASSERT_EQ(got.damage.size(), 1u);
        EXPECT_EQ(got.damage[0].offset, offsets_[c.damagedAt]) << got.damage[0].what;
        EXPECT_EQ(got.damage[0].refused, c.refused) << got.damage[0].what;
        // Reading resumes at the packet after the lost ones (moved by what
        // was inserted), or the damage runs to the end of the file.
        const size_t next = c.lost.empty() ? c.damagedAt : c.lost.back() + 1;
        // The size difference is unsigned and wraps when the file was cut, but such rows have lost
        // packets, so the factor is 0 and cancels it. For the inserted bytes the factor is 1: the
        // damage starts at offsets_[5] and reading resumes at offsets_[5] + 7.
        const size_t resume =
            next < kPackets ? offsets_[next] + (bytes.size() - file_.size()) * c.lost.empty() : bytes.size();
        EXPECT_EQ(got.damage[0].offset + got.damage[0].bytes, resume);
    }
}

// Version 1 files have no sync words; damage ends them.
TEST_F(StreamFileTest, ReadsVersionOne) {
    // Turns the file into version 1 by setting the version byte and clearing the sync word at each
    // packet start; the rest of the layout is left as it is.
    Bytes v1 = file_;
    v1[8] = 1;
    for (size_t at : offsets_) std::memset(&v1[at], 0, 4);
    EXPECT_EQ(ReadBack(v1).timestamps.size(), kPackets);
    // Changes a byte inside packet 6's length so that it reaches past the end of the file. Packets
    // 0 to 5 are still read; with no sync word to search for, the damage must cover everything
    // after them.
    v1[offsets_[6] + 6] = 0x30;
    const Read got = ReadBack(v1);
    EXPECT_EQ(got.timestamps.size(), 6u);
    ASSERT_EQ(got.damage.size(), 1u);
    EXPECT_EQ(got.damage[0].offset + got.damage[0].bytes, v1.size());
}

// These faults lie in the file header, so Open itself must fail, with a message that names the
// cause. The file is written here and not through ReadBack, which expects Open to succeed.
TEST_F(StreamFileTest, RefusesWhatIsNotAStreamFile) {
    const struct {
        const char *name;
        std::function<void(Bytes &)> change;
        // Only a part of the error text, so the wording around it may change.
        const char *message;
    } cases[] = {
        {"no magic", [](Bytes &b) { b[0] = 'X'; }, "not a Kestrova stream file"},
        {"short", [](Bytes &b) { b.resize(20); }, "not a Kestrova stream file"},
        {"version 3", [](Bytes &b) { b[8] = 3; }, "version 3"},
        {"no frame rate", [](Bytes &b) { std::memset(&b[20], 0, 4); }, "frame rate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = file_;
        c.change(bytes);
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        sf::Reader r;
        std::string error;
        EXPECT_FALSE(r.Open(path_, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// An ADTS header that the splitter reads back with the frame's length.
TEST(Adts, HeaderSplitsBack) {
    // No payload, an ordinary one, and the largest that fits: the 13-bit frame length counts the 7
    // header bytes too, and 8184 + 7 = 8191 = 0x1FFF.
    for (size_t payload : {size_t{0}, size_t{200}, size_t{0x1FFF - 7}}) {
        SCOPED_TRACE(payload);
        Bytes frame = kestrova::media::AdtsHeader(2, 16000, 1, payload);
        ASSERT_EQ(frame.size(), 7u);
        frame.resize(7 + payload, 0x11);
        Bytes stream = frame;
        // Two frames back to back make the splitter use the length in the first header to find the
        // second.
        stream.insert(stream.end(), frame.begin(), frame.end());
        std::vector<Bytes> frames;
        std::string error;
        ASSERT_TRUE(kestrova::media::SplitAdts(stream.data(), stream.size(), frames, error)) << error;
        EXPECT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0], frame);
    }
    EXPECT_TRUE(kestrova::media::AdtsHeader(2, 12345, 1, 10).empty()) << "no sampling index";
    EXPECT_TRUE(kestrova::media::AdtsHeader(2, 16000, 1, 0x1FFF).empty()) << "too long";
}

// The one ADTS header reader that the splitter, Tonivale and the tests
// share: the syncword with layer 0, the CRC's two bytes, the length bounds.
TEST(Adts, ParsesTheHeaderFields) {
    // Byte 1 ends in the id bit, two layer bits and a bit that is 0 when a CRC follows. Byte 2
    // holds the rate index in bits 5 to 2: 0x60 gives 8, 16 kHz, and 0x4C gives 3, 48 kHz. The
    // channel configuration is bit 0 of byte 2 followed by the top two bits of byte 3, so 0x61 and
    // 0xC0 give 7, which means 8 channels. A reserved rate index is still parsed, with rate 0.
    const struct {
        const char *name;
        uint8_t byte1, byte2, byte3;  // header bytes 1 to 3 of a 20-byte frame
        bool ok;
        size_t headerBytes;
        int sampleRate, channels;
    } cases[] = {
        {"no CRC, 16 kHz mono", 0xF1, 0x60, 0x40, true, 7, 16000, 1},
        {"CRC, 48 kHz stereo", 0xF0, 0x4C, 0x80, true, 9, 48000, 2},
        {"MPEG-2 id bit", 0xF9, 0x60, 0x40, true, 7, 16000, 1},
        {"layer 1", 0xF3, 0x60, 0x40, false, 0, 0, 0},
        {"no syncword", 0xE1, 0x60, 0x40, false, 0, 0, 0},
        {"rate index 13", 0xF1, 0x74, 0x40, true, 7, 0, 1},
        {"channel configuration 7", 0xF1, 0x61, 0xC0, true, 7, 16000, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame(20, 0);
        frame[0] = 0xFF;
        frame[1] = c.byte1;
        frame[2] = c.byte2;
        // The frame length of 20 is spread over three bytes: its top two bits here (0), the next
        // eight in byte 4 (20 >> 3 = 2), the last three at the top of byte 5 (4 << 5 = 0x80).
        frame[3] = static_cast<uint8_t>(c.byte3 | (20 >> 11));
        frame[4] = static_cast<uint8_t>((20 >> 3) & 0xFF);
        frame[5] = static_cast<uint8_t>((20 & 7) << 5);
        kestrova::media::AdtsFrame f{};
        ASSERT_EQ(kestrova::media::ParseAdts(frame.data(), frame.size(), f), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(f.headerBytes, c.headerBytes);
        EXPECT_EQ(f.frameBytes, 20u);
        EXPECT_EQ(f.sampleRate, c.sampleRate);
        EXPECT_EQ(f.channels, c.channels);
        EXPECT_FALSE(kestrova::media::ParseAdts(frame.data(), 19, f)) << "frame longer than the bytes";
    }
    // A frame length that does not cover its header.
    Bytes crc = {0xFF, 0xF0, 0x60, 0x40, 0x01, 0x00, 0x00, 0, 0};
    kestrova::media::AdtsFrame f{};
    // Byte 4 is 1, which gives a length of 1 << 3 = 8. The buffer holds 9 bytes, so it is the
    // header bound that must reject the frame, not a lack of bytes.
    EXPECT_FALSE(kestrova::media::ParseAdts(crc.data(), crc.size(), f)) << "8 bytes with a CRC header of 9";
}

// A WAV file's data chunk found behind other chunks, the block size of its
// "fmt " chunk, and the files that are broken or no WAV file at all.
TEST(Wav, FindsTheDataChunk) {
    auto chunk = [](const char *id, Bytes body) {
        Bytes c(8 + body.size() + body.size() % 2, 0);  // chunks are padded to even sizes
        std::memcpy(c.data(), id, 4);
        // The size field holds the unpadded length: the 3-byte LIST body takes 4 bytes but
        // announces 3, so the search must skip the pad byte to land on "data".
        kestrova::media::Put32(&c[4], static_cast<uint32_t>(body.size()));
        std::copy(body.begin(), body.end(), c.begin() + 8);
        return c;
    };
    // The RIFF size stays 0, so the search has to rely on the real byte count and not on that
    // field.
    auto wav = [](std::vector<Bytes> chunks) {
        Bytes f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
        for (const Bytes &c : chunks) f.insert(f.end(), c.begin(), c.end());
        return f;
    };
    Bytes fmt(16, 0);
    fmt[12] = 4;  // block align
    const Bytes good = wav({chunk("fmt ", fmt), chunk("LIST", {1, 2, 3}), chunk("data", {9, 8, 7, 6})});
    kestrova::media::WavData d{};
    std::string error;
    ASSERT_TRUE(kestrova::media::FindWavData(good.data(), good.size(), d, error)) << error;
    EXPECT_EQ(d.blockAlign, 4u);
    ASSERT_EQ(d.bytes, 4u);
    EXPECT_EQ(
        Bytes(good.begin() + static_cast<ptrdiff_t>(d.offset), good.begin() + static_cast<ptrdiff_t>(d.offset + 4)),
        Bytes({9, 8, 7, 6}));

    Bytes cut = wav({chunk("fmt ", fmt), chunk("data", {1, 2, 3, 4})});
    cut.resize(cut.size() - 1);
    EXPECT_FALSE(kestrova::media::FindWavData(cut.data(), cut.size(), d, error));
    EXPECT_EQ(error, "WAV chunk runs past the end of the file");
    const Bytes noData = wav({chunk("fmt ", fmt)});
    EXPECT_FALSE(kestrova::media::FindWavData(noData.data(), noData.size(), d, error));
    EXPECT_EQ(error, "WAV file without a data chunk");
    // Thirteen bytes are more than the 12 of the RIFF and WAVE start, so the content and not the
    // length rules this out.
    const Bytes raw = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_FALSE(kestrova::media::FindWavData(raw.data(), raw.size(), d, error));
    EXPECT_EQ(error, "") << "not a WAV file: raw bytes";
}

// The PCM header that PcmWriter writes, read back by FindWavData.
TEST(Wav, HeaderReadsBack) {
    uint8_t h[kestrova::media::kWavHeaderBytes];
    ASSERT_TRUE(kestrova::media::WavHeader(48000, 2, 8, h));
    Bytes file(h, h + sizeof h);
    file.resize(file.size() + 8, 0x55);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the 8 data bytes.
    EXPECT_EQ(kestrova::media::Get32(h + 4), 36u + 8u);
    // Bytes per second: rate times 2 channels times 2 bytes a sample, 192000.
    EXPECT_EQ(kestrova::media::Get32(h + 28), 48000u * 2 * 2);
    kestrova::media::WavData d{};
    std::string error;
    ASSERT_TRUE(kestrova::media::FindWavData(file.data(), file.size(), d, error)) << error;
    EXPECT_EQ(d.offset, 44u);
    EXPECT_EQ(d.bytes, 8u);
    EXPECT_EQ(d.blockAlign, 4u);
    // One byte too many: this length plus 36 is exactly 2^32. The full 0xFFFFFFFF below is
    // accepted all the same, as the mark of a length not known yet.
    EXPECT_FALSE(kestrova::media::WavHeader(8000, 1, 0xFFFFFFFFull - 35, h)) << "too long for 32-bit sizes";
    EXPECT_TRUE(kestrova::media::WavHeader(8000, 1, 0xFFFFFFFFull, h)) << "open-ended";
}

// Each side must be from 1 to 16384, with digits only. The last row does not fit 32 bits and must
// be refused, not wrapped into range.
TEST(Cli, ParseSize) {
    const struct {
        const char *text;
        bool ok;
        uint32_t w, h;
    } cases[] = {
        {"704x576", true, 704, 576},
        {"1x1", true, 1, 1},
        {"16384x16384", true, 16384, 16384},
        {"16385x1", false, 0, 0},
        {"0x5", false, 0, 0},
        {"704", false, 0, 0},
        {"x576", false, 0, 0},
        {"704x", false, 0, 0},
        {"7o4x576", false, 0, 0},
        {"-4x5", false, 0, 0},
        {"99999999999x1", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(kestrova::tools::ParseSize(c.text, w, h), c.ok);
        // What a failed parse leaves in w and h is not checked.
        if (c.ok) {
            EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.w, c.h));
        }
    }
}

}  // namespace
