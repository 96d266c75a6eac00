// Shared fixture of the video path tests: one loaded module, its instances,
// packets fed through Decode and the scripted H.264 stand-in.
#ifndef KESTROVA_TESTS_MODULE_TEST_VIDEO_FIXTURE_H
#define KESTROVA_TESTS_MODULE_TEST_VIDEO_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "module_env.h"

namespace kestrova::test {

// A record as a client hands it over before the call: every byte 0xCD.
inline DecodeOutput SentinelRecord() {
    DecodeOutput out;
    std::memset(&out, 0xCD, sizeof out);
    return out;
}

inline bool AllZero(const DecodeOutput &out) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&out);
    for (size_t k = 0; k < sizeof out; ++k)
        if (bytes[k] != 0) return false;
    return true;
}

inline bool SameBytes(const DecodeOutput &a, const DecodeOutput &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline std::vector<uint8_t> Bytes(const uint8_t *p, size_t n) {
    return p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + n);
}

// The record's picture, as many bytes as it announces.
inline std::vector<uint8_t> RecordPicture(const DecodeOutput &out) { return Bytes(out.pucPicture, out.u32PicSize); }

inline void Push(const FakePicture &picture) { fakectl_h264_push(&picture); }

// The calls recorded from index since on. (Resetting the stand-ins would
// forget the decoder handles the instances hold.)
inline std::vector<FakeCall> CallsSince(int32_t since) {
    std::vector<FakeCall> calls = Calls();
    calls.erase(calls.begin(), calls.begin() + std::min<size_t>(calls.size(), static_cast<size_t>(since)));
    return calls;
}

// The recorded Hi264DecFrame calls from index since on, in order.
inline std::vector<FakeCall> FrameCalls(int32_t since = 0) {
    std::vector<FakeCall> calls;
    for (const FakeCall &c : CallsSince(since))
        if (std::string(c.fn) == "Hi264DecFrame") calls.push_back(c);
    return calls;
}

inline std::string Text(const DecodeOutput &out) {
    return std::string(out.szUserText, strnlen(out.szUserText, sizeof out.szUserText));
}

class VideoFixture : public ::testing::Test {
protected:
    explicit VideoFixture(bool seam = false) : env(MakeLayout(seam)), api(env.api()) {}

    void SetUp() override {
        ASSERT_TRUE(env.loaded()) << env.error();
        ASSERT_EQ(api.Initial(), 0);
    }

    // A new instance for width x height; -1 when Create failed.
    int32_t Open(int32_t width, int32_t height) {
        int32_t handle = -1;
        const int32_t size[2] = {width, height};
        return api.Create(&handle, size) == 0 ? handle : -1;
    }

    // One packet through Decode; the packet is kept until the next call.
    int32_t Feed(int32_t handle, const PacketFields &contents, DecodeOutput &out) {
        packet = MakePacket(contents);
        return api.Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out);
    }

    // A packet of a few H.264 bytes with the given timestamp.
    static PacketFields Video(uint32_t timestamp = 1000) {
        PacketFields contents;
        contents.timestamp = timestamp;
        contents.video = {0, 0, 0, 1, 0x65, 0x88, 0x84};
        return contents;
    }

    int32_t Drain(int32_t handle, DecodeOutput &out) { return api.Decode(handle, nullptr, 0, &out); }

    ModuleEnv env;
    const Exports &api;
    std::vector<uint8_t> packet;

private:
    static Layout MakeLayout(bool seam) {
        Layout layout;
        layout.seam = seam;
        return layout;
    }
};

// The same with the allocation-counting build of the module.
class SeamVideoFixture : public VideoFixture {
protected:
    SeamVideoFixture() : VideoFixture(true) {}
};

}  // namespace kestrova::test

#endif
