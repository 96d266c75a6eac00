// libTonivale against the ffmpeg command line's decoding of the same frames,
// and its handle and buffer-size rules.

#include "tonivale.h"
#include "kestrova/companion/audiodec.h"
#include "media.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrova::test {
namespace {

// Opens the library before each test and closes it afterwards, so that every test starts without
// handles. The codec tests run once for each entry of kAudioStreams: MakeAudio supplies frames and
// ffmpeg's samples, and SameAudio compares them with what the library decodes. The other tests use
// small inputs written out here, or a prefix of one stream, to check error results, reported
// sizes, handle numbering and decoding while another thread creates handles. The format test needs
// no handle and runs without the fixture.
class TonivaleTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(InitAudioDec(), 0); }
    void TearDown() override { DestroyAudioDec(); }
};

// Decodes frames one by one on one handle with a generous buffer, as the
// module does, and returns the output back to back.
Bytes DecodeAll(int32_t handle, int32_t coder, const std::vector<Bytes> &frames) {
    Bytes all;
    Bytes out(81920);
    for (const Bytes &f : frames) {
        // The length goes in as the room offered and comes back as the bytes written, so it is set
        // anew for each frame.
        int32_t len = static_cast<int32_t>(out.size());
        const int32_t r = DecodeAudio(handle, coder, f.data(), static_cast<int32_t>(f.size()), out.data(), &len);
        EXPECT_EQ(r, 0);
        if (r != 0) break;
        all.insert(all.end(), out.begin(), out.begin() + len);
    }
    return all;
}

class CodecTest : public TonivaleTest, public ::testing::WithParamInterface<AudioStream> {
protected:
    void SetUp() override {
        // The library is opened before the skip because gtest calls TearDown after a skipped SetUp
        // as well. The test body does not run after a skip or a failed assertion here, so it can
        // count on frames and a reference.
        TonivaleTest::SetUp();
        if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg not available";
        ASSERT_TRUE(MakeAudio(GetParam(), dir_.Path(), frames_, reference_));
    }

    TempDir dir_;
    std::vector<Bytes> frames_;
    Bytes reference_;
};

TEST_P(CodecTest, DecodesLikeFfmpeg) {
    const int32_t h = CreateAudioDecoder();
    ASSERT_GE(h, 0);
    const Bytes decoded = DecodeAll(h, GetParam().coder, frames_);
    // Checked before the samples, so that a lost or surplus frame shows as two sizes rather than a
    // bare mismatch.
    ASSERT_EQ(decoded.size(), reference_.size());
    EXPECT_TRUE(SameAudio(decoded, reference_, GetParam().coder));
    DeleteAudioDecoder(h);
}

// Every frame first offered one byte too few: the refusal must not consume
// the frame, so a stateful codec still decodes exactly like ffmpeg.
TEST_P(CodecTest, RefusedFrameDecodesOnRetry) {
    const std::vector<Bytes> &frames = frames_;
    const int32_t h = CreateAudioDecoder();
    ASSERT_GE(h, 0);
    // One frame on a handle of its own tells the output size, which the loop below expects of
    // every frame; a stream whose frames decode to differing sizes would fail there. The handle is
    // then dropped, so that the retries start from fresh state.
    const Bytes straight = DecodeAll(h, GetParam().coder, {frames[0]});
    const int32_t need = static_cast<int32_t>(straight.size());
    DeleteAudioDecoder(h);

    const int32_t g = CreateAudioDecoder();
    Bytes all;
    for (const Bytes &f : frames) {
        // The fill value shows stray writes: out[0] must still hold it after the refusal, and the
        // byte just past the reported size after the success.
        Bytes out(static_cast<size_t>(need) + 16, 0xA5);
        int32_t len = need - 1;
        ASSERT_EQ(DecodeAudio(g, GetParam().coder, f.data(), static_cast<int32_t>(f.size()), out.data(), &len),
                  ERROR_PARAM_LENGTH);
        ASSERT_EQ(len, need);
        ASSERT_EQ(out[0], 0xA5);
        // The refusal has set len to the size needed, and that value goes straight back in as the
        // new offer.
        ASSERT_EQ(DecodeAudio(g, GetParam().coder, f.data(), static_cast<int32_t>(f.size()), out.data(), &len), 0);
        ASSERT_EQ(len, need);
        EXPECT_EQ(out[static_cast<size_t>(need)], 0xA5) << "wrote beyond the bytes it reported";
        all.insert(all.end(), out.begin(), out.begin() + len);
    }
    EXPECT_TRUE(SameAudio(all, reference_, GetParam().coder));
    DeleteAudioDecoder(g);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, ::testing::ValuesIn(kAudioStreams),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TonivaleTest, G711MatchesTheStandardTables) {
    // Spot values of ITU-T G.711: A-law 0xD5 -> 8, 0x2A -> -32256; mu-law 0xFF -> 0, 0x00 -> -32124.
    const int32_t h = CreateAudioDecoder();
    // The codes come in pairs that differ only in the top bit, the sign: A-law 0xD5 and 0x55 give
    // 8 and -8. In mu-law both 0xFF and 0x7F are zero.
    const struct {
        int32_t coder;
        uint8_t code;
        int16_t value;
    } cases[] = {{TONIVALE_G711_ALAW, 0xD5, 8},     {TONIVALE_G711_ALAW, 0x2A, -32256},
                 {TONIVALE_G711_ALAW, 0xAA, 32256}, {TONIVALE_G711_ALAW, 0x55, -8},
                 {TONIVALE_G711_ULAW, 0xFF, 0},     {TONIVALE_G711_ULAW, 0x00, -32124},
                 {TONIVALE_G711_ULAW, 0x80, 32124}, {TONIVALE_G711_ULAW, 0x7F, 0}};
    for (const auto &c : cases) {
        uint8_t out[2];
        int32_t len = 2;
        ASSERT_EQ(DecodeAudio(h, c.coder, &c.code, 1, out, &len), 0);
        ASSERT_EQ(len, 2);
        // Samples are little-endian. A-law 0x2A gives the bytes 0x00 and 0x82, which join to 33280
        // and become -32256 through the cast.
        EXPECT_EQ(static_cast<int16_t>(out[0] | (out[1] << 8)), c.value)
            << "coder " << c.coder << " code " << int(c.code);
    }
}

TEST_F(TonivaleTest, RefusesWhatItCannotDecode) {
    const int32_t h = CreateAudioDecoder();
    ASSERT_GE(h, 0);
    // Valid as A-law, so the rows with a wrong handle fail for the handle alone; as AAC it lacks
    // the sync bits that open an ADTS header.
    const uint8_t junk[64] = {1, 2, 3, 4, 5};
    const uint8_t badIndex[8] = {0, 0, 89, 0, 0x12, 0x34, 0x56, 0x78};  // step index above 88
    const uint8_t pcmOdd[3] = {1, 2, 3};
    const struct {
        const char *what;
        int32_t handle, coder;
        const uint8_t *in;
        int32_t n;
    } cases[] = {
        {"unknown codec id", h, 0, junk, 64},
        {"unknown codec id 255", h, 255, junk, 64},
        {"no such handle", h + 1, TONIVALE_G711_ALAW, junk, 64},
        {"negative handle", -1, TONIVALE_G711_ALAW, junk, 64},
        {"ADPCM step index above 88", h, TONIVALE_IMA_ADPCM, badIndex, 8},
        {"ADPCM block shorter than its header", h, TONIVALE_IMA_ADPCM, badIndex, 3},
        {"odd PCM length", h, TONIVALE_PCM16, pcmOdd, 3},
        {"AAC without an ADTS header", h, TONIVALE_AAC_ADTS, junk, 64},
        {"negative length", h, TONIVALE_G711_ALAW, junk, -1},
        {"no input with a length", h, TONIVALE_G711_ALAW, nullptr, 4},
    };
    for (const auto &c : cases) {
        uint8_t out[1024];
        // Ample room, since even 64 A-law bytes need only 128, so a refusal cannot come from the
        // buffer size.
        int32_t len = sizeof out;
        EXPECT_EQ(DecodeAudio(c.handle, c.coder, c.in, c.n, out, &len), -1) << c.what;
    }
    int32_t len = 0;
    uint8_t out[16];
    EXPECT_EQ(DecodeAudio(h, TONIVALE_G711_ALAW, junk, 4, out, nullptr), -1) << "no length";
    // An empty frame decodes to nothing, whatever is offered.
    for (int32_t offer : {0, -5, 16}) {
        len = offer;
        EXPECT_EQ(DecodeAudio(h, TONIVALE_G711_ALAW, junk, 0, offer > 0 ? out : nullptr, &len), 0) << offer;
        EXPECT_EQ(len, 0);
    }
    // A negative offer is no room: the size needed comes back.
    len = -5;
    EXPECT_EQ(DecodeAudio(h, TONIVALE_G711_ALAW, junk, 4, out, &len), ERROR_PARAM_LENGTH);
    // Four A-law codes become four samples of two bytes.
    EXPECT_EQ(len, 8);
}

// The handle follows the codec id of its frames: after another codec, a
// stateful codec starts afresh.
TEST_F(TonivaleTest, CodecChangeStartsAFreshDecoder) {
    if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg not available";
    TempDir dir;
    std::vector<Bytes> frames;
    Bytes reference;
    ASSERT_TRUE(MakeAudio(FindAudioStream("G726_32"), dir.Path(), frames, reference));
    ASSERT_GE(frames.size(), 8u);
    const std::vector<Bytes> head(frames.begin(), frames.begin() + 4);

    const int32_t h = CreateAudioDecoder();
    const Bytes first = DecodeAll(h, TONIVALE_G726_32, head);
    // Without a reset on the codec change, the state these frames leave behind would alter the
    // second decoding of head.
    DecodeAll(h, TONIVALE_G726_32, {frames[5], frames[6]});  // moves the G.726 state on
    DecodeAll(h, TONIVALE_G711_ALAW, {frames[7]});
    // Both sides come from this library, so they must match exactly, without the tolerance of
    // SameAudio.
    EXPECT_TRUE(DecodeAll(h, TONIVALE_G726_32, head) == first);
}

TEST_F(TonivaleTest, HandlesAreSmallAndReused) {
    const int32_t a = CreateAudioDecoder();
    const int32_t b = CreateAudioDecoder();
    const int32_t c = CreateAudioDecoder();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(DeleteAudioDecoder(b), 0);
    EXPECT_EQ(DeleteAudioDecoder(b), -1) << "deleted twice";
    // Handles 0 and 2 are still in use, which makes 1 the lowest free one.
    EXPECT_EQ(CreateAudioDecoder(), b) << "lowest free handle again";
    uint8_t in[4] = {0xD5, 0xD5, 0xD5, 0xD5}, out[8];
    int32_t len = sizeof out;
    // The handle above the deleted one must keep working.
    EXPECT_EQ(DecodeAudio(c, TONIVALE_G711_ALAW, in, 4, out, &len), 0);
}

TEST_F(TonivaleTest, LifecycleAroundInitAndDestroy) {
    const int32_t h = CreateAudioDecoder();
    ASSERT_GE(h, 0);
    EXPECT_EQ(DestroyAudioDec(), 0);
    // While the library is open a second deletion gives -1; once it is closed, deletion gives 0.
    EXPECT_EQ(DeleteAudioDecoder(h), 0) << "deleting after DestroyAudioDec is accepted";
    uint8_t in[2] = {0xD5, 0xD5}, out[4];
    int32_t len = sizeof out;
    EXPECT_EQ(DecodeAudio(h, TONIVALE_G711_ALAW, in, 2, out, &len), -1) << "handle outlived DestroyAudioDec";
    EXPECT_LT(CreateAudioDecoder(), 0) << "no handles before InitAudioDec";
    ASSERT_EQ(InitAudioDec(), 0);
    // Numbering starts at 0 again; the handle from before the restart does not hold its place.
    EXPECT_EQ(CreateAudioDecoder(), 0);
}

// Create and Delete run while another handle decodes.
TEST_F(TonivaleTest, CreateAndDeleteDuringDecoding) {
    const int32_t h = CreateAudioDecoder();
    ASSERT_GE(h, 0);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            const int32_t x = CreateAudioDecoder();
            if (x >= 0) DeleteAudioDecoder(x);
        }
    });
    Bytes in(320, 0x55), out(640);
    bool ok = true;
    for (int i = 0; i < 2000 && ok; ++i) {
        int32_t len = static_cast<int32_t>(out.size());
        // The result is only noted here. An ASSERT would leave the function with the thread still
        // joinable, and destroying such a thread ends the program.
        ok = DecodeAudio(h, TONIVALE_G711_ALAW, in.data(), 320, out.data(), &len) == 0 && len == 640;
    }
    stop = true;
    churn.join();
    EXPECT_TRUE(ok);
}

TEST(TonivaleFormat, OutputFormatOfEachCodec) {
    int32_t rate = 0, ch = 0;
    for (int32_t id : {TONIVALE_PCM16, TONIVALE_G711_ALAW, TONIVALE_G711_ULAW, TONIVALE_IMA_ADPCM, TONIVALE_G726_16,
                       TONIVALE_G726_40, TONIVALE_G726_16_AAL2, TONIVALE_G726_40_AAL2}) {
        // These codecs have one fixed format, so no frame bytes are needed to ask for it.
        ASSERT_EQ(TonivaleOutputFormat(id, nullptr, 0, &rate, &ch), 0) << id;
        EXPECT_EQ(rate, 8000);
        EXPECT_EQ(ch, 1);
    }
    // ADTS header: AAC LC, 48000 Hz (index 3), 2 channels, frame of 16 bytes.
    const uint8_t adts[16] = {0xFF, 0xF1, 0x4C, 0x80, 0x02, 0x1F, 0xFC};
    // In the header, 0x4C holds profile 01, rate index 0011 and a channel bit 0; the leading bits
    // 10 of 0x80 complete the channel count 2. The length is 0x02 shifted left by 3 plus the top
    // three bits of 0x1F, which are 0: 16.
    ASSERT_EQ(TonivaleOutputFormat(TONIVALE_AAC_ADTS, adts, sizeof adts, &rate, &ch), 0);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(ch, 2);
    // An ADTS header without a checksum takes 7 bytes, so 6 is one too few.
    EXPECT_EQ(TonivaleOutputFormat(TONIVALE_AAC_ADTS, adts, 6, &rate, &ch), -1) << "header cut short";
    EXPECT_EQ(TonivaleOutputFormat(TONIVALE_AAC_ADTS, nullptr, 0, &rate, &ch), -1);
    EXPECT_EQ(TonivaleOutputFormat(6, nullptr, 0, &rate, &ch), -1);
    EXPECT_EQ(TonivaleOutputFormat(TONIVALE_G711_ALAW, nullptr, 0, nullptr, &ch), -1);
}

}  // namespace
}  // namespace kestrova::test
