// The audio stage of a packet: its audio frames, one audio-library call each,
// gathered into the instance's block that the output record points at.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module_env.h"

namespace kestrova::test {
namespace {

constexpr int32_t kFirstOffer = 81920;  // the first decoded-frame buffer, also the encoded-frame buffer

// The located record the audio stage writes at line, date stamp excluded.
std::string AudioRecord(int line) {
    const char *message = "?";
    switch (line) {
    case 502: message = "Invalid Memory(m_ucEncAudioBuf)"; break;
    case 511: message = "Invalid Memory(m_ucDecAudioBuf)"; break;
    case 529:
    case 576: message = "Invalid Memory(m_pDecAudioBuf)"; break;
    case 547: message = "i*m_frmHeader.u16AFrameSize + m_frmHeader.u16AFrameSize > _iMaxLen"; break;
    case 557: message = "iRet == ERROR_PARAM_LENGTH"; break;
    case 565: message = "Invalid Memory(m_ucDecAudioBuf rebuild)"; break;
    case 585: message = "Invalid Lenth(ERROR_PARAM_LENGTH)"; break;
    default: break;
    }
    const std::string n = std::to_string(line);
    return "file: .\\CLS_H264Decoder line: " + n + " [DecodeAudio]:" + message + " lines:(" + n +
           "),function(CLS_H264Decoder::DecodeAudio)";
}

std::vector<std::string> AudioRecords(const std::vector<int> &lines) {
    std::vector<std::string> records;
    for (int line : lines) records.push_back(AudioRecord(line));
    return records;
}

// Addresses appear in the diagnostic line as signed 32-bit numbers.
std::string AddressNumber(int64_t address) {
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(address))));
}

// The diagnostic line for a -1 from the library, as the recorded call saw it.
std::string DecodeFailedLine(const FakeCall &c) {
    return "m_iAudioDecHandle " + std::to_string(c.arg[0]) + ", m_frmHeader.u8ACoder " + std::to_string(c.arg[1]) +
           ", (char*)m_ucEncAudioBuf " + AddressNumber(c.arg[2]) + ", m_frmHeader.u16AFrameSize " +
           std::to_string(c.arg[3]) + ", (char*)m_ucDecAudioBuf " + AddressNumber(c.arg[4]) + ", iLen " +
           std::to_string(c.ioLenOut);
}

FakeAudioReply Need(int32_t bytes) { return FakeAudioReply{bytes, 0, 0, 0}; }
FakeAudioReply Default() { return Need(-1); }
FakeAudioReply Force(int32_t result, int32_t length) { return FakeAudioReply{0, 1, result, length}; }

void Script(const std::vector<FakeAudioReply> &replies) {
    for (const FakeAudioReply &r : replies) fakectl_audio_push(&r);
}

// Encoded audio with a distinct byte pattern, so each frame is recognisable.
std::vector<uint8_t> AudioBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t p = 0; p < count; ++p) bytes[p] = static_cast<uint8_t>(p * 7 + (p >> 8) + 1);
    return bytes;
}

PacketFields AudioPacket(uint16_t frames, uint16_t size, size_t present, uint8_t coder = 3) {
    PacketFields contents;
    contents.audioFrames = frames;
    contents.audioFrameSize = size;
    contents.coder = coder;
    contents.audio = AudioBytes(present);
    return contents;
}

Layout SeamLayout() {
    Layout layout;
    layout.seam = true;
    return layout;
}

struct Decoded {
    int32_t result = 0;
    DecodeOutput out{};
    std::vector<uint8_t> audio;  // the bytes the record points at
};

// One initialised module with one instance. Mark() starts an observation:
// the library calls, log lines and allocations after it are what a test sees.
class AudioStage : public ::testing::Test {
protected:
    explicit AudioStage(const Layout &layout = SeamLayout()) : env(layout), api(env.api()) {}

    void SetUp() override {
        ASSERT_TRUE(env.loaded()) << env.error();
        ASSERT_EQ(api.Initial(), 0);
        handle = Open();
        ASSERT_GE(handle, 0);
        for (const FakeCall &c : Calls())
            if (std::string(c.fn) == "CreateAudioDecoder") audioHandle = c.result;
        Mark();
    }

    int32_t Open() {
        int32_t h = -1;
        const int32_t size[2] = {352, 288};
        return api.Create(&h, size) == 0 ? h : -1;
    }

    void Mark() {
        m_callMark = fakectl_call_count();
        m_logMark = env.Log().size();
        if (api.SeamReset != nullptr) api.SeamReset();
    }

    Decoded Decode(const PacketFields &contents, int32_t on = -1) {
        const std::vector<uint8_t> packet = MakePacket(contents);
        Decoded d;
        d.result = api.Decode(on >= 0 ? on : handle, packet.data(), static_cast<int32_t>(packet.size()), &d.out);
        if (d.out.pucAudio != nullptr && d.out.s32AudioLen > 0)
            d.audio.assign(d.out.pucAudio, d.out.pucAudio + d.out.s32AudioLen);
        return d;
    }

    // Global indices of the library's DecodeAudio calls since the mark.
    std::vector<int32_t> AudioCallIndices() const {
        std::vector<int32_t> indices;
        const int32_t count = fakectl_call_count();
        for (int32_t i = m_callMark; i < count; ++i) {
            FakeCall c{};
            if (fakectl_call(i, &c) == 0 && std::string(c.fn) == "DecodeAudio") indices.push_back(i);
        }
        return indices;
    }

    std::vector<FakeCall> AudioCalls() const {
        std::vector<FakeCall> calls;
        for (int32_t i : AudioCallIndices()) {
            FakeCall c{};
            fakectl_call(i, &c);
            calls.push_back(c);
        }
        return calls;
    }

    std::vector<int32_t> Offers() const {
        std::vector<int32_t> offers;
        for (const FakeCall &c : AudioCalls()) offers.push_back(c.ioLenIn);
        return offers;
    }

    static std::vector<uint8_t> Bytes(int32_t index, bool output) {
        const uint8_t *data = nullptr;
        uint32_t length = 0;
        if ((output ? fakectl_call_output(index, &data, &length) : fakectl_call_input(index, &data, &length)) != 0 ||
            data == nullptr)
            return {};
        return std::vector<uint8_t>(data, data + length);
    }

    // What the library wrote, call after call since the mark.
    std::vector<uint8_t> Written() const {
        std::vector<int> all(AudioCallIndices().size());
        for (size_t k = 0; k < all.size(); ++k) all[k] = static_cast<int>(k);
        return WrittenBy(all);
    }

    // What the library wrote in the chosen calls (ranks among the calls since the mark).
    std::vector<uint8_t> WrittenBy(const std::vector<int> &ranks) const {
        const std::vector<int32_t> indices = AudioCallIndices();
        std::vector<uint8_t> bytes;
        for (int r : ranks) {
            if (r < 0 || static_cast<size_t>(r) >= indices.size()) continue;
            const std::vector<uint8_t> out = Bytes(indices[static_cast<size_t>(r)], true);
            bytes.insert(bytes.end(), out.begin(), out.end());
        }
        return bytes;
    }

    std::vector<std::vector<uint8_t>> Inputs() const {
        std::vector<std::vector<uint8_t>> inputs;
        for (int32_t i : AudioCallIndices()) inputs.push_back(Bytes(i, false));
        return inputs;
    }

    // The log lines since the mark, date stamps taken off.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::istringstream log(env.Log().substr(m_logMark));
        for (std::string line; std::getline(log, line);) lines.push_back(line.size() > 24 ? line.substr(24) : line);
        return lines;
    }

    // The sizes of the allocations attempted since the mark (seam build).
    std::vector<uint64_t> Allocations() const {
        std::vector<uint64_t> sizes;
        const int64_t count = api.SeamCount();
        for (int64_t k = 1; k <= count; ++k) sizes.push_back(api.SeamSize(k));
        return sizes;
    }

    ModuleEnv env;
    const Exports &api;
    int32_t handle = -1;
    int64_t audioHandle = -1;

private:
    int32_t m_callMark = 0;
    size_t m_logMark = 0;
};

// The frame bytes of frame i of a packet from AudioPacket.
std::vector<uint8_t> FrameBytes(uint32_t i, uint16_t size) {
    const std::vector<uint8_t> all = AudioBytes(static_cast<size_t>(i + 1) * size);
    return std::vector<uint8_t>(all.begin() + static_cast<long>(i) * size, all.end());
}

TEST_F(AudioStage, FramesGoToTheLibraryInOrderAndTheirOutputsFormTheBlock) {
    PacketFields contents = AudioPacket(4, 160, 640, 200);
    contents.video.assign(37, 0x5A);  // the frames start behind the video bytes
    const Decoded d = Decode(contents);
    EXPECT_EQ(d.result, -1) << "the stand-in H.264 library gives no picture";

    const std::vector<FakeCall> calls = AudioCalls();
    ASSERT_EQ(calls.size(), 4u);
    const std::vector<std::vector<uint8_t>> inputs = Inputs();
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].arg[0], audioHandle);
        EXPECT_EQ(calls[i].arg[1], 200) << "the codec id is widened without sign";
        EXPECT_EQ(calls[i].arg[3], 160);
        EXPECT_EQ(inputs[i], FrameBytes(i, 160));
        EXPECT_EQ(calls[i].arg[2], calls[0].arg[2]) << "one encoded-frame buffer";
        EXPECT_EQ(calls[i].arg[4], calls[0].arg[4]) << "one decoded-frame buffer";
        EXPECT_EQ(calls[i].arg[5], calls[0].arg[5]) << "one in/out length";
    }
    // The length is set once per packet: each later frame is offered what the call before reported.
    EXPECT_EQ(Offers(), (std::vector<int32_t>{kFirstOffer, 320, 320, 320}));
    ASSERT_NE(d.out.pucAudio, nullptr);
    EXPECT_EQ(d.out.s32AudioLen, 4 * 320);
    EXPECT_EQ(d.audio, Written());
    EXPECT_TRUE(LogLines().empty());
    // The block is sized by what the first frame decodes to, not by the offer.
    EXPECT_EQ(Allocations(), (std::vector<uint64_t>{81920, 81920, 4 * 320}));

    // The next packet starts again from the decoded-frame buffer's size, and
    // reuses every buffer.
    Mark();
    const Decoded again = Decode(AudioPacket(3, 160, 480, 200));
    EXPECT_EQ(Offers(), (std::vector<int32_t>{kFirstOffer, 320, 320}));
    EXPECT_EQ(again.out.pucAudio, d.out.pucAudio);
    EXPECT_EQ(again.out.s32AudioLen, 3 * 320);
    EXPECT_EQ(again.audio, Written());
    EXPECT_EQ(api.SeamCount(), 0) << "the steady state allocates nothing";
}

TEST_F(AudioStage, PacketWithoutFramesCallsNothingAndKeepsTheBlock) {
    const Decoded first = Decode(AudioPacket(0, 160, 320));
    EXPECT_TRUE(AudioCalls().empty());
    EXPECT_EQ(first.out.pucAudio, nullptr) << "no block before the first packet with frames";
    EXPECT_EQ(first.out.s32AudioLen, 0);
    EXPECT_EQ(Allocations(), (std::vector<uint64_t>{81920, 81920})) << "only the two frame buffers";

    const Decoded withAudio = Decode(AudioPacket(2, 160, 320));
    ASSERT_NE(withAudio.out.pucAudio, nullptr);
    ASSERT_EQ(withAudio.out.s32AudioLen, 640);

    Mark();
    const Decoded none = Decode(AudioPacket(0, 0, 0));
    EXPECT_TRUE(AudioCalls().empty());
    EXPECT_EQ(none.out.pucAudio, withAudio.out.pucAudio) << "the earlier block is neither released nor replaced";
    EXPECT_EQ(none.out.s32AudioLen, 0);
    EXPECT_EQ(api.SeamCount(), 0);
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(AudioStage, RecordWithAPictureAndLaterDrainsCarryThePacketsAudio) {
    const FakePicture picture = Picture(352, 288, 352, 176, 5);
    fakectl_h264_push(&picture);
    PacketFields contents = AudioPacket(2, 100, 200);
    contents.video.assign(16, 0x42);
    const Decoded d = Decode(contents);
    ASSERT_EQ(d.result, 0) << "the packet gives a picture";
    ASSERT_EQ(d.out.s32AudioLen, 400);
    EXPECT_EQ(d.audio, Written());

    // A drain decodes no audio and hands out the latest packet's block again.
    fakectl_h264_push(&picture);
    DecodeOutput drained{};
    ASSERT_EQ(api.Decode(handle, nullptr, 0, &drained), 0);
    EXPECT_EQ(drained.pucAudio, d.out.pucAudio);
    EXPECT_EQ(drained.s32AudioLen, 400);
    EXPECT_EQ(std::vector<uint8_t>(drained.pucAudio, drained.pucAudio + 400), d.audio);
    EXPECT_EQ(AudioCalls().size(), 2u);
}

// How many whole frames a packet's bytes hold, and the record for the first one missing.
struct BoundsCase {
    const char *name;
    uint16_t frames;
    uint16_t size;
    size_t present;  // audio bytes in the packet
    size_t video;    // video bytes in front of them
    int32_t need;    // output bytes per frame, below 0 twice the input
    uint32_t decoded;
    bool shortRecord;
};

void PrintTo(const BoundsCase &c, std::ostream *os) { *os << c.name; }

class AudioPacketBounds : public AudioStage, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(AudioPacketBounds, WholeFramesAreDecodedThenTheShortOneIsRecorded) {
    const BoundsCase &c = GetParam();
    fakectl_audio_set_default_need(c.need);
    PacketFields contents = AudioPacket(c.frames, c.size, c.present);
    contents.video.assign(c.video, 0x11);
    const Decoded d = Decode(contents);

    const std::vector<FakeCall> calls = AudioCalls();
    ASSERT_EQ(calls.size(), c.decoded);
    const std::vector<std::vector<uint8_t>> inputs = Inputs();
    for (uint32_t i = 0; i < c.decoded; ++i) {
        EXPECT_EQ(calls[i].arg[3], c.size) << i;
        EXPECT_EQ(inputs[i], FrameBytes(i, c.size)) << i;
    }
    EXPECT_EQ(d.audio, Written());
    EXPECT_EQ(d.out.s32AudioLen, static_cast<int32_t>(d.audio.size()));
    EXPECT_EQ(d.out.pucAudio != nullptr, c.decoded > 0) << "a block exists once the packet holds a whole frame";
    EXPECT_EQ(LogLines(), c.shortRecord ? AudioRecords({547}) : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Audio, AudioPacketBounds,
                         ::testing::Values(BoundsCase{"AllPresent", 3, 160, 480, 0, -1, 3, false},
                                           BoundsCase{"MoreBytesThanFrames", 2, 160, 500, 0, -1, 2, false},
                                           BoundsCase{"OneByteShort", 3, 160, 479, 0, -1, 2, true},
                                           BoundsCase{"ThreeFramesIn400Bytes", 3, 160, 400, 0, -1, 2, true},
                                           BoundsCase{"ThreeFramesIn400BytesBehindVideo", 3, 160, 400, 1000, -1, 2,
                                                      true},
                                           BoundsCase{"NoAudioBytes", 2, 160, 0, 0, -1, 0, true},
                                           BoundsCase{"NoAudioBytesBehindVideo", 2, 160, 0, 64, -1, 0, true},
                                           // Frames of 0 bytes hold no audio: the library is not called.
                                           BoundsCase{"FrameSizeZero", 3, 0, 0, 0, 8, 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The library's answers for the frames of one packet of 3 frames of 100 bytes
// (the stand-in needs 200 output bytes per frame unless told otherwise).
struct AnswerCase {
    const char *name;
    std::vector<FakeAudioReply> replies;
    std::vector<int32_t> offers;  // *ioLength on entry of each call, which also gives the calls
    std::vector<int> taken;       // the calls whose output forms the record
    std::vector<int> records;
    bool failedLine;    // the diagnostic line of a -1, for the last call
    int32_t nextOffer;  // the first offer of the packet after
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class AudioLibraryAnswers : public AudioStage, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AudioLibraryAnswers, DecideWhatThePacketGives) {
    const AnswerCase &c = GetParam();
    Script(c.replies);
    const Decoded d = Decode(AudioPacket(3, 100, 300, 7));

    EXPECT_EQ(Offers(), c.offers);
    EXPECT_EQ(d.audio, WrittenBy(c.taken));
    EXPECT_EQ(d.out.s32AudioLen, static_cast<int32_t>(d.audio.size()));
    std::vector<std::string> expected = AudioRecords(c.records);
    const std::vector<FakeCall> calls = AudioCalls();
    if (c.failedLine && !calls.empty()) expected.push_back(DecodeFailedLine(calls.back()));
    EXPECT_EQ(LogLines(), expected);

    // The frames of each call are those of the packet in order; a second call repeats its frame.
    const std::vector<std::vector<uint8_t>> inputs = Inputs();
    uint32_t frame = 0;
    bool second = false;
    for (size_t k = 0; k < calls.size(); ++k) {
        EXPECT_EQ(inputs[k], FrameBytes(frame, 100)) << "call " << k;
        if (calls[k].result == -2 && !second) {
            second = true;
        } else {
            second = false;
            ++frame;
        }
    }

    Mark();
    const Decoded next = Decode(AudioPacket(1, 100, 100, 7));
    ASSERT_FALSE(Offers().empty());
    EXPECT_EQ(Offers().front(), c.nextOffer) << "the decoded-frame buffer's size carries over";
    EXPECT_EQ(next.audio, Written());
}

INSTANTIATE_TEST_SUITE_P(
    Audio, AudioLibraryAnswers,
    ::testing::Values(
        AnswerCase{"AllDecoded", {}, {kFirstOffer, 200, 200}, {0, 1, 2}, {}, false, kFirstOffer},
        // Frame 1 needs more than frame 0 gave: a new decoded-frame buffer and a
        // larger block, with frame 0's audio kept in front.
        AnswerCase{"LargerLaterFrame",
                   {Default(), Need(100000), Need(100000), Need(100000)},
                   {kFirstOffer, 200, 100000, 100000},
                   {0, 2, 3},
                   {557},
                   false,
                   100000},
        // A smaller frame buffer is taken when that is what the library asks for.
        AnswerCase{"LargerLaterFrameSmallerBuffer",
                   {Default(), Need(1000), Need(1000), Need(1000)},
                   {kFirstOffer, 200, 1000, 1000},
                   {0, 2, 3},
                   {557},
                   false,
                   1000},
        AnswerCase{"LengthZeroStops", {Default(), Force(0, 0)}, {kFirstOffer, 200}, {0}, {}, false, kFirstOffer},
        AnswerCase{"OtherResultNoLengthStops",
                   {Default(), Force(5, -3)},
                   {kFirstOffer, 200},
                   {0},
                   {},
                   false,
                   kFirstOffer},
        AnswerCase{"OtherResultWithLengthIsTaken",
                   {Force(1, 150), Force(9, 150), Force(0, 150)},
                   {kFirstOffer, 150, 150},
                   {0, 1, 2},
                   {},
                   false,
                   kFirstOffer},
        AnswerCase{"BothCallsTooSmall",
                   {Default(), Need(1000), Force(-2, 2000)},
                   {kFirstOffer, 200, 1000},
                   {0},
                   {557, 585},
                   false,
                   1000},
        AnswerCase{"DecodeFails", {Default(), Force(-1, 77)}, {kFirstOffer, 200}, {0}, {}, true, kFirstOffer},
        AnswerCase{"FirstFrameFails", {Force(-1, -9)}, {kFirstOffer}, {}, {}, true, kFirstOffer},
        // A -1 from the second call is not the decode failure of a first call:
        // with no bytes reported the packet just ends.
        AnswerCase{"SecondCallFailsWithoutLength",
                   {Default(), Need(1000), Force(-1, 0)},
                   {kFirstOffer, 200, 1000},
                   {0},
                   {557},
                   false,
                   1000},
        // A negative size asked for is a failed buffer; the next packet starts again at 81920.
        AnswerCase{"NegativeSizeAsked",
                   {Default(), Force(-2, -5)},
                   {kFirstOffer, 200},
                   {0},
                   {557, 565},
                   false,
                   kFirstOffer},
        // More bytes reported than the frame buffer holds are never copied.
        AnswerCase{"OverReportedLength",
                   {Default(), Force(0, 90000)},
                   {kFirstOffer, 200},
                   {0},
                   {},
                   false,
                   kFirstOffer}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AudioStage, SecondCallMinusOneWithLengthStillTakesTheBytes) {
    Script({Default(), Need(1000), Force(-1, 50), Force(0, 50)});
    const Decoded d = Decode(AudioPacket(3, 100, 300));
    // The third frame is decoded after the second call's -1, offered its 50 bytes.
    EXPECT_EQ(Offers(), (std::vector<int32_t>{kFirstOffer, 200, 1000, 50}));
    EXPECT_EQ(d.out.s32AudioLen, 200 + 50 + 50);
    const std::vector<uint8_t> first = WrittenBy({0});
    const std::vector<uint8_t> last = WrittenBy({3});
    ASSERT_EQ(d.audio.size(), 300u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), d.audio.begin()));
    EXPECT_TRUE(std::equal(last.begin(), last.end(), d.audio.begin() + 250));
    EXPECT_EQ(LogLines(), AudioRecords({557})) << "no diagnostic line for the second call";
}

TEST_F(AudioStage, FirstFrameNeeding100000BytesGrowsBothBuffers) {
    fakectl_audio_set_default_need(100000);
    const Decoded d = Decode(AudioPacket(4, 100, 400));
    EXPECT_EQ(Offers(), (std::vector<int32_t>{kFirstOffer, 100000, 100000, 100000, 100000}));
    EXPECT_EQ(LogLines(), AudioRecords({557}));
    // Frame buffers, the 100000-byte frame buffer, the block for 4 x 100000.
    EXPECT_EQ(Allocations(), (std::vector<uint64_t>{81920, 81920, 100000, 400000}));
    EXPECT_EQ(d.out.s32AudioLen, 400000);
    EXPECT_EQ(d.audio, Written());

    Mark();
    const Decoded next = Decode(AudioPacket(5, 100, 500));
    EXPECT_EQ(Offers(), (std::vector<int32_t>{100000, 100000, 100000, 100000, 100000}));
    EXPECT_EQ(Allocations(), (std::vector<uint64_t>{500000}));
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(next.out.s32AudioLen, 500000);
    EXPECT_EQ(next.audio, Written());
}

// Frames that really decode make the block grow with them, doubling once
// it is beyond what a usual packet takes at once; a growth that fails ends
// the packet's audio there (record 576) and keeps what decoded before it.
TEST_F(AudioStage, GrowthThatFailsKeepsTheAudioSoFar) {
    ASSERT_EQ(Decode(AudioPacket(2, 100, 200)).out.s32AudioLen, 400);

    Mark();
    api.SeamFailAbove(4u << 20);  // nothing larger is taken up
    fakectl_audio_set_default_need(40000);
    PacketFields huge = AudioPacket(65535, 1, 65535);
    huge.frameLen = 0;
    const Decoded d = Decode(huge);
    // The 400-byte block goes for 1 MiB at the first frame (nothing in it
    // is needed), then 2 and 4 MiB; 8 MiB is refused with 104 frames in.
    EXPECT_EQ(Allocations(), (std::vector<uint64_t>{1u << 20, 2u << 20, 4u << 20, 8u << 20}));
    EXPECT_EQ(LogLines(), AudioRecords({576}));
    EXPECT_EQ(AudioCalls().size(), 105u);
    EXPECT_EQ(d.out.s32AudioLen, 104 * 40000);
    std::vector<uint8_t> first104 = Written();
    first104.resize(104 * 40000);
    EXPECT_EQ(d.audio, first104);

    Mark();
    api.SeamFailAbove(0);
    fakectl_audio_set_default_need(-1);
    const Decoded after = Decode(AudioPacket(2, 100, 200));
    EXPECT_EQ(api.SeamCount(), 0) << "the grown block serves";
    EXPECT_EQ(after.audio, Written());
    EXPECT_EQ(after.out.s32AudioLen, 400);
}

// One frame that decodes, then frames that do not (a 1.9 MB packet of a
// 31-byte 7.1 AAC frame and zeros; a 660 KB mono one): the block holds what
// decoded, and nothing is reserved for the frames that gave nothing.
struct UndecodedCase {
    const char *name;
    uint16_t frames;
    uint16_t size;
    int32_t firstOutput;
    FakeAudioReply rest;  // the answer to the frame after the first
};

void PrintTo(const UndecodedCase &c, std::ostream *os) { *os << c.name; }

class AudioUndecoded : public AudioStage, public ::testing::WithParamInterface<UndecodedCase> {};

TEST_P(AudioUndecoded, FramesReserveNothing) {
    const UndecodedCase &c = GetParam();
    constexpr uint64_t kLimit = 4u << 20;
    api.SeamFailAbove(kLimit);  // an attempt beyond it would not be taken up
    Script({Need(c.firstOutput), c.rest});
    const Decoded d = Decode(AudioPacket(c.frames, c.size, static_cast<size_t>(c.frames) * c.size, 5));
    uint64_t reserved = 0;
    for (uint64_t bytes : Allocations()) reserved += bytes;
    EXPECT_LT(reserved, kLimit);
    EXPECT_EQ(d.out.s32AudioLen, c.firstOutput);
    EXPECT_EQ(AudioCalls().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Audio, AudioUndecoded,
                         ::testing::Values(
                             // The rest decode to nothing.
                             UndecodedCase{"Surround71", 61289, 31, 16384, Force(0, 0)},
                             // The rest are refused.
                             UndecodedCase{"Mono", 5000, 132, 2048, Force(-1, 0)}),
                         [](const auto &info) { return std::string(info.param.name); });

// A header can announce far more audio than the packet's frames hold: the
// block follows what the frames decode to. 16 instances each take one such
// packet and grow by less than 4 MB each.
struct AnnouncedCase {
    const char *name;
    uint16_t frames;
    uint16_t size;
    size_t present;
    int32_t audioLen;
};

void PrintTo(const AnnouncedCase &c, std::ostream *os) { *os << c.name; }

class AudioAnnounced : public AudioStage, public ::testing::WithParamInterface<AnnouncedCase> {};

TEST_P(AudioAnnounced, BlockFollowsWhatTheFramesDecodeTo) {
    const AnnouncedCase &c = GetParam();
    constexpr uint64_t kGrowthLimit = 4u << 20;
    std::vector<int32_t> instances{handle};
    for (int k = 1; k < 16; ++k) {
        instances.push_back(Open());
        ASSERT_GE(instances.back(), 0);
    }
    PacketFields contents = AudioPacket(c.frames, c.size, c.present, 2);  // G.711 A-law: one sample per byte
    contents.frameLen = 0;
    for (int32_t on : instances) {
        SCOPED_TRACE("instance " + std::to_string(on));
        Mark();
        api.SeamFailAbove(kGrowthLimit);  // an attempt beyond it would not be taken up
        const Decoded d = Decode(contents, on);
        uint64_t growth = 0;
        for (uint64_t bytes : Allocations()) growth += bytes;
        EXPECT_LT(growth, kGrowthLimit);
        EXPECT_EQ(d.out.s32AudioLen, c.audioLen);
        EXPECT_EQ(d.audio, Written());
        EXPECT_TRUE(LogLines().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Audio, AudioAnnounced,
                         ::testing::Values(
                             // A 32-byte packet: frames of 0 bytes hold no audio, and nothing is decoded.
                             AnnouncedCase{"ZeroByteFrames", 26213, 0, 0, 0},
                             // 26,000 bytes of sound, where each frame was once offered 81920.
                             AnnouncedCase{"OneByteFrames", 13000, 1, 13000, 26000}),
                         [](const auto &info) { return std::string(info.param.name); });

// The block is sized for the frames the packet holds whole, not for those
// it announces: frames beyond its bytes are never decoded.
struct HeldFramesCase {
    const char *name;
    uint16_t frames;
    uint16_t size;
    size_t present;
    int32_t need;  // output bytes per frame, below 0 twice the input
    std::vector<uint64_t> allocations;
    int32_t audioLen;
    std::vector<int> records;
};

void PrintTo(const HeldFramesCase &c, std::ostream *os) { *os << c.name; }

class AudioHeldFrames : public AudioStage, public ::testing::WithParamInterface<HeldFramesCase> {};

TEST_P(AudioHeldFrames, SizeTheBlock) {
    const HeldFramesCase &c = GetParam();
    fakectl_audio_set_default_need(c.need);
    const Decoded d = Decode(AudioPacket(c.frames, c.size, c.present));
    EXPECT_EQ(Allocations(), c.allocations);
    EXPECT_EQ(d.out.s32AudioLen, c.audioLen);
    EXPECT_EQ(d.audio, Written());
    EXPECT_EQ(LogLines(), AudioRecords(c.records));
}

INSTANTIATE_TEST_SUITE_P(
    Audio, AudioHeldFrames,
    ::testing::Values(
        // A 96-byte packet that announces 26213 one-byte frames holds 64 of them.
        HeldFramesCase{"FarMoreAnnouncedThanHeld", 26213, 1, 64, -1, {81920, 81920, 64 * 2}, 128, {547}},
        // A growth for a larger output is sized for the held frames too.
        HeldFramesCase{"GrowthForTheHeldFrames",
                       1000,
                       100,
                       350,
                       100000,
                       {81920, 81920, 100000, 300000},
                       300000,
                       {557, 547}},
        HeldFramesCase{"NoWholeFrameNoBlock", 50, 160, 100, -1, {81920, 81920}, 0, {547}},
        // Frames of 0 bytes hold no audio: no block.
        HeldFramesCase{"FrameSizeZero", 4, 0, 0, 8, {81920, 81920}, 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// An allocation of the audio stage that fails, on the first packet of an
// instance of 3 frames of 100 bytes. The allocations in order: encoded-frame
// buffer, decoded-frame buffer, block (once frame 0 is decoded); then, when
// frame 1 asks for 100000 bytes, the new decoded-frame buffer and the larger
// block.
struct AllocationCase {
    const char *name;
    int64_t failNth;
    std::vector<FakeAudioReply> replies;
    int record;
    std::vector<int> taken;  // the calls whose output stays in the record
    bool block;              // the record points at a block
    int32_t nextOffer;
};

void PrintTo(const AllocationCase &c, std::ostream *os) { *os << c.name; }

class AudioAllocationFailures : public AudioStage, public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(AudioAllocationFailures, AreRecordedAndTheNextPacketRecovers) {
    const AllocationCase &c = GetParam();
    api.SeamFailNth(c.failNth);
    Script(c.replies);
    const Decoded d = Decode(AudioPacket(3, 100, 300));
    std::vector<int> records = c.failNth > 3 ? std::vector<int>{557, c.record} : std::vector<int>{c.record};
    EXPECT_EQ(LogLines(), AudioRecords(records));
    EXPECT_EQ(d.audio, WrittenBy(c.taken));
    EXPECT_EQ(d.out.s32AudioLen, static_cast<int32_t>(d.audio.size()));
    EXPECT_EQ(d.out.pucAudio != nullptr, c.block);
    EXPECT_EQ(AudioCalls().empty(), c.failNth <= 2);

    Mark();
    const Decoded next = Decode(AudioPacket(3, 100, 300));
    EXPECT_TRUE(LogLines().empty());
    ASSERT_EQ(Offers().size(), 3u);
    EXPECT_EQ(Offers().front(), c.nextOffer);
    EXPECT_EQ(next.out.s32AudioLen, 600);
    EXPECT_EQ(next.audio, Written());
}

INSTANTIATE_TEST_SUITE_P(
    Audio, AudioAllocationFailures,
    ::testing::Values(
        AllocationCase{"EncodedFrameBuffer", 1, {}, 502, {}, false, kFirstOffer},
        AllocationCase{"DecodedFrameBuffer", 2, {}, 511, {}, false, kFirstOffer},
        AllocationCase{"Block", 3, {}, 529, {}, false, kFirstOffer},
        // The frame buffer is absent afterwards: the next packet makes it again at 81920.
        AllocationCase{"DecodedFrameBufferRebuild", 4, {Default(), Need(100000)}, 565, {0}, true, kFirstOffer},
        // The old block, its size and frame 0's audio in it remain.
        AllocationCase{"LargerBlock", 5, {Default(), Need(100000)}, 576, {0}, true, 100000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AudioStage, FailureBeforeTheLengthResetKeepsThePreviousAudio) {
    // Frame 1 asks for more and the new frame buffer cannot be had: frame 0's audio stays.
    api.SeamFailNth(4);
    Script({Default(), Need(100000)});
    const Decoded before = Decode(AudioPacket(3, 100, 300));
    ASSERT_EQ(before.out.s32AudioLen, 200);

    // The next packet cannot make its frame buffer again: the record carries the same audio.
    Mark();
    api.SeamFailNth(1);
    const Decoded d = Decode(AudioPacket(3, 100, 300));
    EXPECT_EQ(LogLines(), AudioRecords({511}));
    EXPECT_TRUE(AudioCalls().empty());
    EXPECT_EQ(d.out.pucAudio, before.out.pucAudio);
    EXPECT_EQ(d.audio, before.audio);
}

class AudioWithoutDecodeExport : public AudioStage {
protected:
    static Layout WithoutDecode() {
        Layout layout = SeamLayout();
        layout.companions = {"full/" + LibFile("Lumacorde_mx"), "no-decode/" + LibFile("Tonivale")};
        return layout;
    }
    AudioWithoutDecodeExport() : AudioStage(WithoutDecode()) {}
};

TEST_F(AudioWithoutDecodeExport, PacketsGiveNoAudio) {
    for (int packet = 0; packet < 2; ++packet) {
        const Decoded d = Decode(AudioPacket(2, 100, 200));
        EXPECT_EQ(d.out.s32AudioLen, 0);
        EXPECT_EQ(d.out.pucAudio, nullptr);
    }
    EXPECT_EQ(CountCalls("DecodeAudio"), 0);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_EQ(Allocations(), (std::vector<uint64_t>{81920, 81920})) << "only the frame buffers, once";
}

// Two instances decoding on two threads: the library's DecodeAudio is never
// entered by both at once.
class AudioAcrossInstances : public AudioStage {
protected:
    AudioAcrossInstances() : AudioStage(Layout{}) {}
};

TEST_F(AudioAcrossInstances, DecodingIsSerialised) {
    const int32_t other = Open();
    ASSERT_GE(other, 0);
    fakectl_audio_set_delay_us(100);
    constexpr int kPackets = 150;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    auto run = [&](int32_t on, uint16_t size) {
        const std::vector<uint8_t> packet = MakePacket(AudioPacket(2, size, 2u * size));
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        for (int k = 0; k < kPackets; ++k) {
            DecodeOutput out{};
            api.Decode(on, packet.data(), static_cast<int32_t>(packet.size()), &out);
            if (out.s32AudioLen != 4 * size || out.pucAudio == nullptr) ++wrong;
        }
    };
    std::thread a(run, handle, 40);
    std::thread b(run, other, 60);
    a.join();
    b.join();
    fakectl_audio_set_delay_us(0);

    EXPECT_EQ(fakectl_audio_overlaps(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(AudioCalls().size(), 2u * 2 * kPackets);
}

}  // namespace
}  // namespace kestrova::test
