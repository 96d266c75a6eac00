// Initial / Create / Release / Cleanup, the instance table and the opening of instances.
#include <gtest/gtest.h>

#include <regex>

#include "module_env.h"

namespace kestrova::test {
namespace {

// Drives the module's exported functions against fake companion libraries that record their calls,
// and judges the result by return values, recorded call order and log text. The fixture gives each
// test its own environment, so the instance table starts empty and the first successful Create
// yields handle 0. Two parameterised suites instead build the environment in the test body,
// because they need the allocation seam to count, measure or fail what Create allocates. The order
// is Initial, then Create, then Release or Cleanup; several tests clear the recorded calls halfway
// so that only the step under test is compared.
class Lifecycle : public ::testing::Test {
protected:
    explicit Lifecycle(Layout layout = Layout{}) : env(layout), api(env.api()) {}
    // Folds handle and error into one number: a success gives the handle, a failure gives -100
    // plus the result, so -1 becomes -101 and -2 becomes -102. That keeps a refused creation apart
    // from handles and from the -7 placeholder.
    int32_t CreateOne(int32_t width = 352, int32_t height = 288) {
        int32_t handle = -7;
        const int32_t size[2] = {width, height};
        const int32_t result = api.Create(&handle, size);
        return result == 0 ? handle : -100 + result;
    }
    // Must stay declared before api: members are initialised in declaration order, and api is a
    // reference obtained from env.
    ModuleEnv env;
    const Exports &api;
};

TEST_F(Lifecycle, NothingWorksBeforeInitialAndAfterCleanup) {
    ASSERT_TRUE(env.loaded());
    // -7 is neither a handle nor a result code used here, so finding it afterwards proves that a
    // failed Create did not write through the pointer.
    int32_t handle = -7;
    const int32_t size[2] = {352, 288};
    // -2 means the module is not initialised; a bad argument or a failed opening gives -1 instead.
    // Decode and ClearBuf have no such distinction and answer -1 in both situations.
    EXPECT_EQ(api.Create(&handle, size), -2);
    EXPECT_EQ(handle, -7);
    DecodeOutput out{};
    EXPECT_EQ(api.Decode(0, nullptr, 0, &out), -1);
    EXPECT_EQ(api.ClearBuf(0), -1);
    // Release and Cleanup return nothing to check, so the call count below is what shows that they
    // did nothing before Initial.
    api.Release(0);
    api.Cleanup();
    EXPECT_EQ(fakectl_call_count(), 0) << "nothing may be loaded before Initial";

    ASSERT_EQ(api.Initial(), 0);
    EXPECT_EQ(api.Create(&handle, size), 0);
    EXPECT_EQ(handle, 0);
    // Cleanup also drops the instance still open in slot 0, so ClearBuf(0) fails afterwards and
    // the next Create after Initial gets handle 0 again.
    api.Cleanup();
    EXPECT_EQ(api.Create(&handle, size), -2);
    EXPECT_EQ(api.ClearBuf(0), -1);

    // The module initialises again after a cleanup.
    ASSERT_EQ(api.Initial(), 0);
    EXPECT_EQ(CreateOne(), 0);
}

TEST_F(Lifecycle, SecondInitialLoadsNothingAgain) {
    ASSERT_EQ(api.Initial(), 0);
    // One load for the audio library and one for the video library; the repeated Initial has to
    // succeed without adding to either count or initialising audio twice.
    const int loads = CountCalls("load");
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(api.Initial(), 0);
    EXPECT_EQ(CountCalls("load"), loads);
    EXPECT_EQ(CountCalls("InitAudioDec"), 1);
}

TEST_F(Lifecycle, TableHas128SlotsAndReusesTheLowestFree) {
    ASSERT_EQ(api.Initial(), 0);
    // Handles are slot indices handed out in ascending order, so filling the table yields exactly
    // 0 to 127.
    for (int32_t i = 0; i < 128; ++i) ASSERT_EQ(CreateOne(), i);
    const int creates = CountCalls("Hi264DecCreate");
    EXPECT_EQ(CreateOne(), -101) << "the 129th instance has no slot";
    EXPECT_EQ(CountCalls("Hi264DecCreate"), creates) << "nothing is opened without a slot";
    // Two gaps are made so that the next two creations show the search order: 5 first, then 9.
    api.Release(5);
    api.Release(9);
    EXPECT_EQ(CreateOne(), 5);
    EXPECT_EQ(CreateOne(), 9);
}

TEST_F(Lifecycle, BadHandlesAreRefusedAndIgnored) {
    ASSERT_EQ(api.Initial(), 0);
    ASSERT_EQ(CreateOne(), 0);
    ASSERT_EQ(CreateOne(), 1);
    api.Release(1);
    const int calls = fakectl_call_count();
    DecodeOutput out{};
    const uint8_t packet[64] = {};
    // 128 is the first index past the table, -1 and INT32_MIN lie below it, 1000 lies far above,
    // and 1 is in range but was released above. Decode is tried with and without a packet, since
    // both forms must check the handle first.
    for (int32_t handle : {128, -1, 1, INT32_MIN, 1000}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(api.Decode(handle, packet, sizeof packet, &out), -1);
        EXPECT_EQ(api.Decode(handle, nullptr, 0, &out), -1);
        EXPECT_EQ(api.ClearBuf(handle), -1);
        api.Release(handle);
    }
    EXPECT_EQ(fakectl_call_count(), calls) << "bad handles reach no library";
    // Instance 0 must still be usable after all the refused calls on its neighbours.
    EXPECT_EQ(api.ClearBuf(0), 0);
}

// One refused argument set. The two flags replace a pointer with null while the size stays valid,
// so each row has a single cause of refusal.
struct BadCreate {
    const char *name;
    bool nullHandle;
    bool nullSize;
    int32_t width;
    int32_t height;
};

// Lifecycle is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class CreateRefusal : public Lifecycle, public ::testing::WithParamInterface<BadCreate> {};

TEST_P(CreateRefusal, RefusesWithoutOpeningAnything) {
    ASSERT_EQ(api.Initial(), 0);
    const BadCreate &c = GetParam();
    int32_t handle = -7;
    const int32_t size[2] = {c.width, c.height};
    EXPECT_EQ(api.Create(c.nullHandle ? nullptr : &handle, c.nullSize ? nullptr : size), -1);
    EXPECT_EQ(handle, -7);
    EXPECT_EQ(CountCalls("Hi264DecCreate"), 0);
    EXPECT_EQ(CountCalls("CreateAudioDecoder"), 0);
    // A valid creation straight after the refusal must get handle 0, which shows that the refused
    // call did not keep a slot.
    EXPECT_EQ(CreateOne(), 0) << "slot 0 stays free";
}

// The size limit is bracketed by neighbouring multiples of 16: 26768 is 16 * 1673 and is refused
// here, while 26752 is 16 * 1672 and is accepted in LargestAcceptedSizeOpens. The INT32_MAX row
// makes the product overflow even 64-bit signed arithmetic, so the check cannot simply multiply
// and compare.
INSTANTIATE_TEST_SUITE_P(Sizes, CreateRefusal,
                         ::testing::Values(BadCreate{"NullHandle", true, false, 352, 288},
                                           BadCreate{"NullSize", false, true, 352, 288},
                                           BadCreate{"ZeroWidth", false, false, 0, 288},
                                           BadCreate{"ZeroHeight", false, false, 352, 0},
                                           BadCreate{"NegativeWidth", false, false, -16, 288},
                                           BadCreate{"NegativeHeight", false, false, 352, -1},
                                           // 3 * 26768 * 26768 is just above 2^31 - 1.
                                           BadCreate{"TooLarge", false, false, 26768, 26768},
                                           BadCreate{"Huge", false, false, INT32_MAX, INT32_MAX}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Lifecycle, LargestAcceptedSizeOpens) {
    ASSERT_EQ(api.Initial(), 0);
    // 3 * 26752 * 26752 = 2,147,008,512 fits a signed 32-bit integer.
    EXPECT_EQ(CreateOne(26752, 26752), 0);
}

TEST_F(Lifecycle, ReservedAudioEncoderEntriesAnswerMinusOne) {
    // The answer must not depend on the module's state, so the same calls are made before and
    // after Initial.
    EXPECT_EQ(api.AudioEncReset(3), -1);
    EXPECT_EQ(api.AudioEncEncode(1, 2, 3), -1);
    ASSERT_EQ(api.Initial(), 0);
    EXPECT_EQ(api.AudioEncReset(3), -1);
    EXPECT_EQ(api.AudioEncEncode(1, 2, 3), -1);
}

TEST_F(Lifecycle, CleanupTearsDownInOrder) {
    ASSERT_EQ(api.Initial(), 0);
    ASSERT_EQ(CreateOne(), 0);
    ASSERT_EQ(CreateOne(), 1);
    ASSERT_EQ(CreateOne(), 2);
    // Leaves a gap between slots 0 and 2, so Cleanup has to skip a free slot. The reset that
    // follows drops the calls of the setup and of this release from the comparison.
    api.Release(1);
    fakectl_reset();
    api.Cleanup();
    // Audio is shut down globally before the instances are closed. Each instance then gives up its
    // video decoder before its audio decoder, in slot order, and the libraries are unloaded last
    // because the closing functions live in them.
    const std::vector<std::string> expected = {"Tonivale:DestroyAudioDec",
                                               "Lumacorde_mx:Hi264DecDestroy",
                                               "Tonivale:DeleteAudioDecoder",  // slot 0
                                               "Lumacorde_mx:Hi264DecDestroy",
                                               "Tonivale:DeleteAudioDecoder",  // slot 2
                                               "Tonivale:unload",
                                               "Lumacorde_mx:unload"};
    EXPECT_EQ(CallNames(), expected);
}

TEST_F(Lifecycle, ReleaseClosesTheInstanceWithItsOwnHandles) {
    ASSERT_EQ(api.Initial(), 0);
    ASSERT_EQ(CreateOne(), 0);
    ASSERT_EQ(CreateOne(), 1);
    int32_t secondAudio = -1;
    int seen = 0;
    for (const FakeCall &c : Calls()) {
        // Instances are opened in order, so the second CreateAudioDecoder call belongs to handle
        // 1. Its result must be read before the reset below discards the record.
        if (std::string(c.fn) == "CreateAudioDecoder" && ++seen == 2) secondAudio = c.result;
    }
    fakectl_reset();
    api.Release(1);
    const std::vector<FakeCall> calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_STREQ(calls[0].fn, "Hi264DecDestroy");
    EXPECT_STREQ(calls[1].fn, "DeleteAudioDecoder");
    EXPECT_EQ(calls[1].arg[0], secondAudio) << "the handle CreateAudioDecoder gave goes back unchanged";
    EXPECT_EQ(api.ClearBuf(1), -1);
    EXPECT_EQ(api.ClearBuf(0), 0);
}

// Initial(W, H) of an instance: creation record and picture buffer.
struct OpenSize {
    int32_t width, height;
    uint32_t widthMB, heightMB;
    uint64_t pictureBytes;
};

// The fixture holds no environment, because the layout needs the seam switched on before ModuleEnv
// is built.
class InstanceOpening : public ::testing::TestWithParam<OpenSize> {};

TEST_P(InstanceOpening, MacroblocksAndPictureBuffer) {
    Layout layout;
    layout.seam = true;
    ModuleEnv env(layout);
    ASSERT_EQ(env.api().Initial(), 0);
    const OpenSize &s = GetParam();
    // Restarts the allocation count after Initial, so that allocation 1 is the first one Create
    // makes.
    env.api().SeamReset();
    int32_t handle = -1;
    const int32_t size[2] = {s.width, s.height};
    ASSERT_EQ(env.api().Create(&handle, size), 0);

    FakeCall create{};
    for (const FakeCall &c : Calls())
        if (std::string(c.fn) == "Hi264DecCreate") create = c;
    // Words 2 and 3 carry the size in macroblocks, width first; the other words must be the same
    // for every size.
    const uint32_t expected[8] = {0, 0, s.widthMB, s.heightMB, 4, 48, 0, 0};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(create.createParam[k], expected[k]) << "word " << k;
    // Allocations of Create: the instance, then its picture buffer.
    ASSERT_EQ(env.api().SeamCount(), 2);
    EXPECT_EQ(env.api().SeamSize(2), s.pictureBytes);
}

// Every row fits one rule: a dimension grows by its remainder modulo 16, is divided by 16 and
// rounded up for the macroblock count, and the buffer is grown width * grown height * 3 / 2. For
// 960x540, 540 % 16 = 12 gives 552, so 35 macroblocks and 960 * 552 * 3 / 2 = 794880 bytes. For
// 17x31 the grown size is 18x46, giving 2 and 3 macroblocks and 1242 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, InstanceOpening,
                         ::testing::Values(OpenSize{1920, 1080, 120, 68, 3133440}, OpenSize{704, 576, 44, 36, 608256},
                                           OpenSize{100, 100, 7, 7, 16224}, OpenSize{1280, 720, 80, 45, 1382400},
                                           OpenSize{352, 288, 22, 18, 152064}, OpenSize{640, 360, 40, 23, 353280},
                                           OpenSize{960, 540, 60, 35, 794880}, OpenSize{1, 1, 1, 1, 6},
                                           OpenSize{17, 31, 2, 3, 1242}),
                         [](const auto &info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// What a failed opening leaves behind: the slot free, everything obtained released.
struct OpenFailure {
    const char *name;
    int failCreate;          // Hi264DecCreate returns null
    int failAudioCreate;     // CreateAudioDecoder returns -1
    int64_t failAllocation;  // the n-th allocation of Create fails (1 instance, 2 picture buffer)
    const char *logText;
    std::vector<std::string> releases;
};

class OpenFailures : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFailures, LeaveTheSlotFree) {
    Layout layout;
    layout.seam = true;
    ModuleEnv env(layout);
    const Exports &api = env.api();
    ASSERT_EQ(api.Initial(), 0);
    const OpenFailure &f = GetParam();
    api.SeamReset();
    // Zero means that the row injects no allocation failure, so the seam is armed only for
    // positive numbers, counted from the reset above.
    if (f.failAllocation > 0) api.SeamFailNth(f.failAllocation);
    fakectl_reset();
    fakectl_h264_fail_create(f.failCreate);
    fakectl_audio_fail_create(f.failAudioCreate);

    int32_t handle = -7;
    const int32_t size[2] = {352, 288};
    EXPECT_EQ(api.Create(&handle, size), -1);
    EXPECT_EQ(handle, -7);
    EXPECT_EQ(CallNames("Hi264DecDestroy").size() + CallNames("DeleteAudioDecoder").size(), f.releases.size());
    std::vector<std::string> releases;
    // Collects the releases in call order. The substring match is wider than the count above: it
    // would also catch DestroyAudioDec, so a failed opening that shut down the audio library would
    // show up here.
    for (const std::string &n : CallNames())
        if (n.find("Destroy") != std::string::npos || n.find("Delete") != std::string::npos) releases.push_back(n);
    EXPECT_EQ(releases, f.releases);
    if (f.logText[0] != '\0') {
        EXPECT_NE(env.Log().find(f.logText), std::string::npos) << env.Log();
    }
    EXPECT_EQ(api.ClearBuf(0), -1);

    // Disarms the allocation failure before the retry. The fakes' own failures are not cleared, so
    // a row with 1 relies on them covering only the first attempt.
    api.SeamReset();
    EXPECT_EQ(api.Create(&handle, size), 0);
    EXPECT_EQ(handle, 0);
}

// The rows show how far an opening got: with no decoder there is nothing to release, while a
// missing picture buffer or a refused audio handle must give back the decoder already created.
INSTANTIATE_TEST_SUITE_P(
    Causes, OpenFailures,
    ::testing::Values(
        OpenFailure{"DecoderNotCreated", 1, 0, 0, "[CLS_H264Decoder::Initial] Create decoder failed!", {}},
        OpenFailure{"PictureBufferNotAllocated",
                    0,
                    0,
                    2,
                    "[CLS_H264Decoder::Initial] Malloc decoder buffer failed!",
                    {"Lumacorde_mx:Hi264DecDestroy"}},
        OpenFailure{"AudioHandleRefused", 0, 1, 0, "", {"Lumacorde_mx:Hi264DecDestroy"}},
        OpenFailure{"InstanceNotAllocated",
                    0,
                    0,
                    1,
                    "file: .\\Kestrova line: 91 [Kestrova]:failed to apply for memory "
                    "lines:(91),function(Inner_CreateDecoder)",
                    {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LogRecord, LocatedRecordIsOneDatedLine) {
    Layout layout;
    layout.seam = true;
    ModuleEnv env(layout);
    ASSERT_EQ(env.api().Initial(), 0);
    env.api().SeamReset();
    // Failing the instance allocation is a sure way to provoke a record that carries a source
    // location.
    env.api().SeamFailNth(1);
    int32_t handle = -1;
    const int32_t size[2] = {352, 288};
    ASSERT_EQ(env.api().Create(&handle, size), -1);
    const std::string log = env.Log();
    // The search starts before the final newline, so it finds the end of the previous record. If
    // there is none, npos + 1 wraps to 0 and the whole log is taken.
    const size_t lastLine = log.rfind('\n', log.size() - 2);
    const std::regex record(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} file: \.\\Kestrova line: 91 \[Kestrova\]:failed to apply for memory lines:\(91\),function\(Inner_CreateDecoder\)\n$)");
    EXPECT_TRUE(std::regex_match(log.substr(lastLine + 1), record)) << log;
}

}  // namespace
}  // namespace kestrova::test
