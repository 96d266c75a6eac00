// The module with the real companion libraries, through its exports, on
// streams that ffmpeg and x264 make at test time.

#include "kestrova/kestrova.h"
#include "media.h"
#include "streamfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace kestrova::test {
namespace {

namespace sf = streamfile;

// Every packet gets its own timestamp, 1000 for packet 0 and 1120 for packet 3, so that a
// picture's timestamp tells which packet carried it.
uint32_t TimestampOf(size_t packet) { return 1000 + 40 * static_cast<uint32_t>(packet); }

// What the client saw of one stream.
struct Result {
    struct Picture {
        Bytes bytes;
        uint32_t width, height, size, timestamp;
    };
    // At most one per packet: a Decode call that returns anything but 0 adds none, so an index
    // here is not a packet number.
    std::vector<Picture> pictures;  // from packets
    std::vector<Picture> drained;   // from the drain at the end
    Bytes audio;
    std::vector<std::string> texts;  // szUserText after each packet
    // u32UserVal1 and u32UserVal2 after each packet, at the same index as texts and kept even when
    // the packet gave no picture.
    std::vector<std::pair<uint32_t, uint32_t>> values;
};

// Fixture that starts the module for each test, makes a test video with ffmpeg's decoding of it as
// the reference, and feeds the video to the module packet by packet. A test calls MakeVideoStream
// first, since Decode needs the handle and the units that it sets up.
class E2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg and x264 are needed";
        ASSERT_EQ(Initial(), 0) << "the module did not find libLumacorde.so and libTonivale.so";
    }
    // googletest calls this even after SetUp skipped or failed, so handle_ may still be -1 here.
    void TearDown() override {
        if (handle_ >= 0) Release(handle_);
        Cleanup();
    }

    // A failed assertion only leaves this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE; without that a test would go on with no reference or handle.
    void MakeVideoStream(const VideoStream &s) {
        path_ = MakeVideo(s, dir_.Path());
        ASSERT_FALSE(path_.empty());
        const Bytes es = ReadFile(path_);
        units_ = sf::SplitAccessUnits(es.data(), es.size());
        // A yuv420p frame is a luma plane and two chroma planes of a quarter its size: 320x240
        // gives 76800 * 3 / 2 = 115200 bytes.
        reference_ = SplitFixed(FfmpegDecodeVideo(path_, dir_.Path()), size_t(s.width) * s.height * 3 / 2);
        ASSERT_FALSE(reference_.empty());
        const int32_t size[2] = {s.width, s.height};
        ASSERT_EQ(Create(&handle_, size), 0);
    }

    // Copies the picture at once, so that a Result does not depend on how long the module keeps
    // the buffer behind pucPicture. Call it only after a Decode that returned 0.
    static Result::Picture Copy(const DecodeOutput &o) {
        return {Bytes(o.pucPicture, o.pucPicture + o.u32PicSize), o.u32PicWidth, o.u32PicHeight, o.u32PicSize,
                o.u32TimeStamp};
    }

    // One packet per access unit, audio frames spread over them in
    // proportion; then the drain.
    Result Decode(const std::vector<Bytes> &units, const std::vector<Bytes> &audio = {}, int32_t coder = 0) {
        return DecodeOn(handle_, units, audio, coder);
    }

    // Static and given its handle, so that several threads can run it on instances of their own.
    // As it returns a value it uses only non-fatal checks; googletest's fatal ones need a void
    // function.
    static Result DecodeOn(int32_t handle, const std::vector<Bytes> &units, const std::vector<Bytes> &audio,
                           int32_t coder) {
        Result r;
        const size_t n = units.size();
        for (size_t i = 0; i < n; ++i) {
            sf::Packet p;
            p.timestamp = TimestampOf(i);
            p.video = units[i];
            p.audioCoder = static_cast<uint8_t>(coder);
            // Ten frames over four packets are cut at 0, 2, 5, 7 and 10, which gives 2, 3, 2 and 3
            // frames. Each range starts where the last one ended, so no frame is lost or sent
            // twice.
            for (size_t k = audio.size() * i / n; k < audio.size() * (i + 1) / n; ++k) {
                p.audioFrameSize = static_cast<uint16_t>(std::max<size_t>(p.audioFrameSize, audio[k].size()));
                p.audio.push_back(audio[k]);
            }
            // The packet has one frame size for all its frames, so padding waits until the loop
            // above has found the longest.
            for (Bytes &f : p.audio) f.resize(p.audioFrameSize, 0);  // ADTS frames padded to one size
            Bytes raw;
            std::string error;
            EXPECT_TRUE(sf::EncodePacket(p, raw, error)) << error;
            DecodeOutput out;
            // The non-zero fill exposes fields the module leaves unwritten: an untouched
            // s32AudioLen is negative, and an untouched szUserText does not equal an empty string.
            std::memset(&out, 0xEE, sizeof out);
            // The :: reaches the module's export, which the fixture's own Decode would hide.
            // Audio, text and values are read below whatever the result.
            if (::Decode(handle, raw.data(), static_cast<int32_t>(raw.size()), &out) == 0)
                r.pictures.push_back(Copy(out));
            if (out.s32AudioLen > 0) r.audio.insert(r.audio.end(), out.pucAudio, out.pucAudio + out.s32AudioLen);
            r.texts.emplace_back(out.szUserText, strnlen(out.szUserText, sizeof out.szUserText));
            r.values.emplace_back(out.u32UserVal1, out.u32UserVal2);
        }
        DecodeOutput out{};
        for (int guard = 0; ::Decode(handle, nullptr, 0, &out) == 0; ++guard) {
            // Bounds the loop if the module keeps giving pictures: 65 are accepted, and one more
            // fails the test.
            if (guard > 64) {
                ADD_FAILURE() << "the drain never ends";
                break;
            }
            r.drained.push_back(Copy(out));
        }
        return r;
    }

    TempDir dir_;
    std::filesystem::path path_;
    std::vector<Bytes> units_;
    // ffmpeg's frames in output order, which differs from the order of units_ when the stream has
    // B-frames.
    std::vector<Bytes> reference_;
    int32_t handle_ = -1;
};

class ProgressiveE2e : public E2eTest, public ::testing::WithParamInterface<const VideoStream *> {};

// Every frame the module hands out equals ffmpeg's, in order, with the
// timestamp of the packet that carried it; the drain gives the rest.
TEST_P(ProgressiveE2e, FramesEqualFfmpegs) {
    const VideoStream &s = *GetParam();
    ASSERT_NO_FATAL_FAILURE(MakeVideoStream(s));
    // order[i] is the index of the packet that carried the i-th frame shown.
    const std::vector<int> order = FfprobeDecodeOrder(path_, dir_.Path());
    const Result r = Decode(units_);
    // The drained pictures follow those of the packets, so the joined list is in output order and
    // lines up with reference_ by index.
    std::vector<Result::Picture> all = r.pictures;
    all.insert(all.end(), r.drained.begin(), r.drained.end());
    ASSERT_EQ(all.size(), reference_.size());
    ASSERT_EQ(order.size(), reference_.size());
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(all[i].width, uint32_t(s.width));
        EXPECT_EQ(all[i].height, uint32_t(s.height));
        EXPECT_EQ(all[i].size, uint32_t(s.width * s.height * 3 / 2));
        // If order[1] is 3, frame 1 must bear packet 3's timestamp, 1120, even if a later packet's
        // call handed it out.
        EXPECT_EQ(all[i].timestamp, TimestampOf(size_t(order[i])));
        EXPECT_TRUE(all[i].bytes == reference_[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ProgressiveE2e, ::testing::Values(&kCavlcStream, &kCabacStream),
                         [](const auto &info) { return std::string(info.param->name); });

// Field pictures become assembled frames of W x 2H whose even rows are the
// top field ffmpeg decodes, the drained ones as well as a packet's.
TEST_F(E2eTest, InterlacedFramesKeepTheirTopField) {
    ASSERT_NO_FATAL_FAILURE(MakeVideoStream(kInterlacedStream));
    const Result r = Decode(units_);
    // The module reports the height of one field, 288, although the assembled frame has 576 rows.
    // The expected size, 3 * w * fh = 608256 bytes, covers both fields.
    const size_t w = 704, fh = 288;
    ASSERT_FALSE(r.pictures.empty());
    ASSERT_FALSE(r.drained.empty()) << "the B-frames leave pictures for the drain";
    std::vector<Result::Picture> all = r.pictures;
    all.insert(all.end(), r.drained.begin(), r.drained.end());
    ASSERT_EQ(all.size(), reference_.size());
    auto row = [&](const Bytes &b, size_t off, size_t pitch, size_t y) {
        return Bytes(b.begin() + static_cast<ptrdiff_t>(off + y * pitch),
                     b.begin() + static_cast<ptrdiff_t>(off + (y + 1) * pitch));
    };
    // Luma takes 704 * 576 = 405504 bytes and each chroma plane 352 * 288 = 101376, so the planes
    // start at 0, 405504 and 506880.
    const size_t luma = w * 2 * fh, chroma = (w / 2) * fh;
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Result::Picture &p = all[i];
        EXPECT_EQ(p.width, w);
        EXPECT_EQ(p.height, fh);
        ASSERT_EQ(p.size, 3 * w * fh);
        const Bytes &ref = reference_[i];
        // Steps over the odd rows, which belong to the bottom field and are not compared.
        for (size_t y = 0; y < 2 * fh; y += 2)
            ASSERT_TRUE(row(p.bytes, 0, w, y) == row(ref, 0, w, y)) << "luma row " << y;
        for (size_t plane = 0; plane < 2; ++plane)
            for (size_t y = 0; y < fh; y += 2)
                ASSERT_TRUE(row(p.bytes, luma + plane * chroma, w / 2, y) == row(ref, luma + plane * chroma, w / 2, y))
                    << "chroma plane " << plane << " row " << y;
    }
}

// The text and values of user data reach every record from the packet whose
// picture carried them, until the next block.
TEST_F(E2eTest, UserDataReachesTheRecord) {
    ASSERT_NO_FATAL_FAILURE(MakeVideoStream(kCavlcStream));
    std::vector<Bytes> units = units_;
    sf::InsertBeforeFirstSlice(
        units[2], sf::MakeUserDataSei(sf::kUserDataUuid, sf::MakeUserDataBlock(0x1234, 0xBEEF, "camera one")));
    sf::InsertBeforeFirstSlice(units[7], sf::MakeUserDataSei(sf::kUserDataUuid, sf::MakeUserDataBlock(1, 2, "second")));
    const Result r = Decode(units);
    ASSERT_EQ(r.pictures.size() + r.drained.size(), reference_.size());
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        // Before the first block the record must hold an empty text and zeros, which the module
        // has to write over DecodeOn's fill.
        if (i < 2) {
            EXPECT_EQ(r.texts[i], "");
            EXPECT_EQ(r.values[i], std::make_pair(0u, 0u));
        } else if (i < 7) {
            // Packets 3 to 6 carry no block of their own and must repeat the one from packet 2;
            // packet 7 replaces it.
            EXPECT_EQ(r.texts[i], "camera one");
            EXPECT_EQ(r.values[i], std::make_pair(0x1234u, 0xBEEFu));
        } else {
            EXPECT_EQ(r.texts[i], "second");
            EXPECT_EQ(r.values[i], std::make_pair(1u, 2u));
        }
    }
}

// Instances decode on their own threads at once, each its own stream with
// audio, and each gets what it would get alone.
TEST_F(E2eTest, InstancesDecodeInParallel) {
    // This also creates handle_, which stays open but idle beside the four instances below.
    ASSERT_NO_FATAL_FAILURE(MakeVideoStream(kCabacStream));
    const AudioStream &alawStream = FindAudioStream("Alaw"), &g726Stream = FindAudioStream("G726_32");
    std::vector<Bytes> alaw, g726;
    Bytes alawPcm, g726Pcm;
    ASSERT_TRUE(MakeAudio(alawStream, dir_.Path(), alaw, alawPcm));
    ASSERT_TRUE(MakeAudio(g726Stream, dir_.Path(), g726, g726Pcm));
    constexpr int kThreads = 4;
    int32_t handles[kThreads];
    const int32_t size[2] = {320, 240};
    for (int32_t &h : handles) ASSERT_EQ(Create(&h, size), 0);
    Result results[kThreads];
    std::vector<std::thread> threads;
    // Even threads send A-law and odd ones G.726, so different audio decoders run side by side.
    // Each thread writes only its own element of results and merely reads the shared units and
    // frames. t is captured by value because the loop changes it.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const bool a = t % 2 == 0;
            results[t] = DecodeOn(handles[t], units_, a ? alaw : g726, a ? alawStream.coder : g726Stream.coder);
        });
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("instance " + std::to_string(t));
        Release(handles[t]);
        std::vector<Result::Picture> all = results[t].pictures;
        all.insert(all.end(), results[t].drained.begin(), results[t].drained.end());
        ASSERT_EQ(all.size(), reference_.size());
        for (size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(all[i].bytes == reference_[i]) << "frame " << i;
        EXPECT_TRUE(results[t].audio == (t % 2 == 0 ? alawPcm : g726Pcm));
    }
}

class AudioE2e : public E2eTest, public ::testing::WithParamInterface<AudioStream> {};

// The audio of every packet, back to back, equals ffmpeg's decoding; the
// video of the same packets is unharmed.
TEST_P(AudioE2e, AudioEqualsFfmpegs) {
    ASSERT_NO_FATAL_FAILURE(MakeVideoStream(kCavlcStream));
    std::vector<Bytes> frames;
    Bytes reference;
    ASSERT_TRUE(MakeAudio(GetParam(), dir_.Path(), frames, reference));
    const Result r = Decode(units_, frames, GetParam().coder);
    ASSERT_EQ(r.audio.size(), reference.size());
    EXPECT_TRUE(SameAudio(r.audio, reference, GetParam().coder));
    ASSERT_EQ(r.pictures.size() + r.drained.size(), reference_.size());
    // The packets' pictures come first in output order, so they match the start of reference_. The
    // drained ones are only counted, in the check above.
    for (size_t i = 0; i < r.pictures.size(); ++i) EXPECT_TRUE(r.pictures[i].bytes == reference_[i]) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Codecs, AudioE2e, ::testing::ValuesIn(kAudioStreams),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::test
