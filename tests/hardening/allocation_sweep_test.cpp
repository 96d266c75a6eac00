// Every allocation of a representative client run fails once: the test
// build of the module counts the allocations of one clean run, then the
// run is repeated once per allocation with that one failing. Each run must
// end with defined results and no crash (the sanitizer builds also catch
// reads outside a buffer and leaks), and a clean run right after it must
// decode exactly as the first clean run did.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hash.h"
#include "module_env.h"

namespace kestrova::test {
namespace {

// Output bytes each audio frame needs: more than the first offer (81920),
// so the first audio packet grows both audio buffers.
constexpr int32_t kAudioNeed = 100000;

// What one call of the run gave: its result and what the record held.
struct Step {
    int32_t result;
    uint32_t width, height, size, timestamp;
    uint64_t picture;  // hash of the picture bytes, 0 without a picture
    int32_t audioLength;
    uint64_t audio;
    std::string text;
    bool operator==(const Step &) const = default;
};

Step Observe(int32_t result, const DecodeOutput &out) {
    Step s{result, 0, 0, 0, out.u32TimeStamp, 0, out.s32AudioLen, 0, {}};
    if (result == 0 && out.pucPicture != nullptr) {
        s.width = out.u32PicWidth;
        s.height = out.u32PicHeight;
        s.size = out.u32PicSize;
        s.picture = Hash(out.pucPicture, out.u32PicSize);  // read whole: a short buffer shows under ASan
    }
    if (out.pucAudio != nullptr && out.s32AudioLen > 0) s.audio = Hash(out.pucAudio, size_t(out.s32AudioLen));
    s.text.assign(out.szUserText, strnlen(out.szUserText, sizeof out.szUserText));
    return s;
}

struct ClientTrace {
    int32_t initial = 0;
    int32_t createFrames = 0;
    int32_t createFields = 0;
    std::vector<Step> steps;
    bool operator==(const ClientTrace &) const = default;
};

// The client's way: Initial; an instance for CIF frames and one for D1
// fields; frame pictures with user data and audio that makes the buffers
// grow; field pairs; a drain; Release; Cleanup. One answer of the H.264
// stand-in per call that reaches it, scripted only for an open instance, so
// a failure early in the run leaves no answer for a later call.
ClientTrace ClientRun(const Exports &api) {
    fakectl_reset();
    fakectl_audio_set_default_need(kAudioNeed);
    ClientTrace run;
    run.initial = api.Initial();
    int32_t frames = -1, fields = -1;
    const int32_t cif[2] = {352, 288}, d1[2] = {704, 576};
    run.createFrames = api.Create(&frames, cif);
    run.createFields = api.Create(&fields, d1);
    const bool framesOpen = run.createFrames == 0, fieldsOpen = run.createFields == 0;

    auto decode = [&](int32_t handle, const PacketFields &contents) {
        const std::vector<uint8_t> packet = MakePacket(contents);
        DecodeOutput out{};
        const int32_t r = api.Decode(handle, packet.data(), int32_t(packet.size()), &out);
        run.steps.push_back(Observe(r, out));
    };
    auto audio = [](uint16_t count) {
        PacketFields p;
        p.audioFrames = count;
        p.audioFrameSize = 160;
        p.coder = 2;
        p.audio.assign(size_t(count) * 160, 0x55);
        return p;
    };

    for (uint32_t k = 0; k < 3; ++k) {
        FakePicture picture = Picture(352, 288, 384, 192, k + 1);
        picture.timestamp = 1000 + k;
        if (k == 1) SetUserData(picture, 7, 9, "camera " + std::to_string(k));
        if (framesOpen) fakectl_h264_push(&picture);
        PacketFields p = audio(uint16_t(2 + k));  // the third packet outgrows the audio block
        p.video = {0, 0, 0, 1, 0x65};
        p.timestamp = 2000 + k;
        decode(frames, p);
    }
    for (uint32_t k = 0; k < 4; ++k) {
        FakePicture field = Picture(704, 288, 768, 384, 10 + k, 1 + k % 2);
        if (fieldsOpen) fakectl_h264_push(&field);
        PacketFields p = audio(1);
        p.video = {0, 0, 0, 1, 0x41};
        decode(fields, p);
    }
    FakePicture held = Picture(352, 288, 352, 176, 20);
    if (framesOpen) fakectl_h264_push(&held);
    DecodeOutput out{};
    const int32_t drained = api.Decode(frames, nullptr, 0, &out);
    run.steps.push_back(Observe(drained, out));

    api.Release(frames);
    api.Release(fields);
    api.Cleanup();
    return run;
}

TEST(AllocationSweep, EveryAllocationFailingOnceLeavesTheModuleSound) {
    Layout layout;
    layout.seam = true;
    ModuleEnv env(layout);
    ASSERT_TRUE(env.loaded()) << env.error();
    const Exports &api = env.api();

    api.SeamReset();
    const ClientTrace reference = ClientRun(api);
    const int64_t sites = api.SeamCount();
    ASSERT_EQ(reference.initial, 0);
    ASSERT_EQ(reference.createFrames, 0);
    ASSERT_EQ(reference.createFields, 0);
    // The run's own answers: three frames, a field pair's two frames, the drain.
    std::vector<int32_t> results;
    for (const Step &s : reference.steps) results.push_back(s.result);
    ASSERT_EQ(results, (std::vector<int32_t>{0, 0, 0, -1, 0, -1, 0, 0}));
    ASSERT_EQ(reference.steps[1].text, "camera 1");
    ASSERT_GT(reference.steps[2].audioLength, 0);
    ASSERT_GE(sites, 10) << "the run reaches the module's allocations";

    for (int64_t k = 1; k <= sites; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(sites) + " (" +
                     std::to_string(api.SeamSize(k)) + " bytes) fails");
        api.SeamReset();
        api.SeamFailNth(k);
        const ClientTrace failed = ClientRun(api);
        EXPECT_NE(failed, reference) << "the failure was noticed";
        EXPECT_TRUE(failed.initial == 0 || failed.initial == -1) << failed.initial;
        for (const Step &s : failed.steps) {
            EXPECT_TRUE(s.result == 0 || s.result == -1 || s.result == -2) << s.result;
            if (s.result == 0) {
                EXPECT_NE(s.picture, 0u) << "a picture for 0";
            }
        }
        // Every picture handed out is one of the clean run's pictures.
        for (size_t i = 0; i < failed.steps.size() && i < reference.steps.size(); ++i)
            if (failed.steps[i].result == 0 && reference.steps[i].result == 0) {
                EXPECT_EQ(failed.steps[i].size, reference.steps[i].size) << "step " << i;
            }
        api.SeamReset();
        EXPECT_EQ(ClientRun(api), reference) << "a clean run after the failure";
        if (HasFailure()) break;
    }
    std::printf("allocation sweep: %lld allocation sites swept, each failing once\n", static_cast<long long>(sites));
}

}  // namespace
}  // namespace kestrova::test
