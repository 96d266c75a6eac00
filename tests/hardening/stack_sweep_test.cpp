// Every allocation of the whole real stack failing once: the module, the
// logging library, Lumacorde, Tonivale and FFmpeg's libraries, on a short
// real stream with G.711, G.726 and AAC audio, and on a longer interlaced
// one whose fields reach the deinterlacer, and on a short H.265 one, these
// two once more with every allocation failing from the n-th on. One run counts the allocations and notes which
// library made each; then each allocation fails, in a child process of its
// own, so that a crash is seen as one and the sweep goes on. Each run is judged against the clean run:
// absorbed (the same results), a clean failure (defined results, every
// picture and every audio block handed out the clean run's), a wrong
// result (something handed out that differs), or a crash.
// KESTROVA_STACK_SWEEP_REPORT names a file for the list of outcomes per
// library (docs/reliability.md shows it).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "alloc_interposer.h"
#include "real_stream.h"
#include "tonivale.h"

// The loader keeps a dependency list for each opening of a library that the
// test holds open while the module opens and closes it again, where
// LeakSanitizer does not see the loader's pointer to it.
extern "C" const char *__lsan_default_suppressions();
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
    return "leak:_dl_map_object_deps\n";
}

namespace kestrova::test {
namespace {

namespace ip = interposer;

struct Step {
    int32_t result = 0;
    uint64_t picture = 0;  // hash of the picture, 0 without one
    uint64_t audio = 0;    // hash of the audio, 0 without any
    uint32_t size = 0;     // the picture's u32PicSize
    // Another picture than any of the clean run, but within kCloseDb of the
    // clean run's picture of the same timestamp (deinterlaced streams only).
    bool close = false;
    bool operator==(const Step &) const = default;
};

// A picture of a deinterlaced stream depends on the fields before it (the
// deinterlacer's motion history): one field lost in a failed run changes
// the pictures after it a little. Such a picture is the clean run's when it
// stays this close to it; a frame woven from the wrong fields, a concealed
// or a made-up one falls far below.
constexpr double kCloseDb = 30;

// The clean run's pictures by timestamp, kept before any child is armed, so
// that a failed run compares without allocating.
struct Reference {
    std::vector<uint32_t> timestamps;
    std::vector<Bytes> pictures;
};
const Reference *g_reference = nullptr;

bool CloseToReference(const DecodeOutput &out) {
    if (g_reference == nullptr) return false;
    for (size_t i = 0; i < g_reference->timestamps.size(); ++i) {
        const Bytes &ref = g_reference->pictures[i];
        if (g_reference->timestamps[i] != out.u32TimeStamp || ref.size() != out.u32PicSize) continue;
        double squares = 0;
        for (size_t k = 0; k < ref.size(); ++k) {
            const double d = double(ref[k]) - double(out.pucPicture[k]);
            squares += d * d;
        }
        // An equal picture is the clean run's own: not merely close.
        return squares != 0 && 10 * std::log10(255.0 * 255.0 * double(ref.size()) / squares) >= kCloseDb;
    }
    return false;
}

struct Trace {
    int32_t initial = -1, create = -1;
    std::vector<Step> steps;
    bool operator==(const Trace &) const = default;
};

Step Observe(int32_t result, const DecodeOutput &out) {
    Step s{result, 0, 0, 0, false};
    if (result == 0 && out.pucPicture != nullptr) {
        s.picture = Hash(out.pucPicture, out.u32PicSize);
        s.size = out.u32PicSize;
        s.close = CloseToReference(out);
    }
    if (out.pucAudio != nullptr && out.s32AudioLen > 0) s.audio = Hash(out.pucAudio, size_t(out.s32AudioLen));
    return s;
}

// The client's whole way, once.
Trace ClientRun(const std::vector<Bytes> &packets, int32_t width, int32_t height) {
    Trace t;
    t.steps.reserve(64);  // the test's own allocations stay out of the armed stretch
    t.initial = Initial();
    const int32_t size[2] = {width, height};
    int32_t handle = -1;
    t.create = t.initial == 0 ? Create(&handle, size) : -1;
    if (t.create == 0) {
        for (const Bytes &p : packets) {
            DecodeOutput out{};
            const int32_t r = Decode(handle, p.data(), int32_t(p.size()), &out);
            t.steps.push_back(Observe(r, out));
        }
        for (int guard = 0; guard < 16; ++guard) {
            DecodeOutput out{};
            const int32_t r = Decode(handle, nullptr, 0, &out);
            if (r != 0) break;
            t.steps.push_back(Observe(r, out));
        }
        Release(handle);
    }
    Cleanup();
    return t;
}

enum Outcome { kAbsorbed, kClean, kWrong, kCrash, kOutcomes };
const char *const kOutcomeNames[] = {"absorbed", "clean failure", "wrong result", "crash"};

Outcome Judge(const Trace &failed, const Trace &clean) {
    if (failed == clean) return kAbsorbed;
    for (const Step &s : failed.steps) {
        if (s.result != 0 && s.result != -1 && s.result != -2) return kWrong;
        bool known = s.picture == 0 || s.close, knownAudio = s.audio == 0;
        for (const Step &c : clean.steps) {
            known = known || c.picture == s.picture;
            knownAudio = knownAudio || c.audio == s.audio;
        }
        if (!known || !knownAudio) return kWrong;
    }
    return kClean;
}

// Runs the sweep's child for allocation k; its outcome.
// A child ends with kExitBase + its outcome, or kExitBase + kOutcomes when
// the failed allocation was the test's own (an exception in the test code,
// not counted); any other end (a signal, a sanitizer's report) is a crash.
constexpr int kExitBase = 40;
[[noreturn]] void Child(uint64_t k, bool onward, const std::vector<Bytes> &packets, int32_t width, int32_t height,
                        const Trace &clean) {
    try {
        ip::Arm(k, onward);
        const Trace failed = ClientRun(packets, width, height);
        ip::Disarm();
        _exit(kExitBase + Judge(failed, clean));
    } catch (...) {
        _exit(kExitBase + kOutcomes);
    }
}

// The libraries stay loaded from the first run on, so that their one-time
// set-up is behind the sweep and each child only maps them. Then a clean
// run, and a child that counts the allocations of one run (from the very
// state each failing child starts from); the number of allocations.
uint64_t Prepare(const std::vector<Bytes> &packets, int32_t width, int32_t height, Trace &clean) {
    const Trace warm = ClientRun(packets, width, height);
    EXPECT_EQ(warm.initial, 0);
    EXPECT_EQ(warm.create, 0);
    for (const char *name : {"libLumacorde.so", "libTonivale.so"}) {
        const std::string path = std::string(KESTROVA_COMPANION_DIR) + "/" + name;
        EXPECT_NE(dlopen(path.c_str(), RTLD_NOW), nullptr) << dlerror();
    }
    ip::MapLibraries();
    clean = ClientRun(packets, width, height);
    EXPECT_EQ(clean, warm);
    std::fflush(nullptr);
    const pid_t counter = fork();
    if (counter < 0) return 0;
    if (counter == 0) {
        ip::Arm(0);
        const Trace counted = ClientRun(packets, width, height);
        ip::Disarm();
        _exit(counted == clean ? 0 : 1);
    }
    int counterStatus = 0;
    if (waitpid(counter, &counterStatus, 0) != counter) return 0;
    EXPECT_TRUE(WIFEXITED(counterStatus) && WEXITSTATUS(counterStatus) == 0)
        << "the counting run decodes as the clean one";
    return ip::NotedTotal();
}

// What failing each allocation did, by library, and the allocations of the
// wrong results and crashes.
struct Sweep {
    std::array<std::array<uint64_t, kOutcomes>, ip::kLibraries> table{};
    std::map<std::string, std::vector<uint64_t>> listed;  // "library outcome" -> allocations
};

// Fails allocation k (and, onward, every one after it) for k = 1..sites,
// each in a child of its own, eight at a time.
Sweep RunSweep(uint64_t sites, bool onward, const std::vector<Bytes> &packets, int32_t width, int32_t height,
               const Trace &clean) {
    Sweep sweep;
    constexpr int kParallel = 8;
    std::map<pid_t, uint64_t> running;
    auto reap = [&](bool all) {
        while (!running.empty() && (all || running.size() >= kParallel)) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, 0);
            if (pid <= 0) break;
            const auto it = running.find(pid);
            if (it == running.end()) continue;
            const uint64_t k = it->second;
            running.erase(it);
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) - kExitBase : -1;
            if (code == kOutcomes) continue;  // the test's own
            const Outcome o = code >= 0 && code < kCrash ? Outcome(code) : kCrash;
            const ip::Library lib = ip::LibraryOf(k);
            ++sweep.table[lib][o];
            if (o >= kWrong) sweep.listed[std::string(ip::LibraryName(lib)) + " " + kOutcomeNames[o]].push_back(k);
        }
    };
    std::fflush(nullptr);
    for (uint64_t k = 1; k <= sites; ++k) {
        reap(false);
        const pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) Child(k, onward, packets, width, height, clean);
        running[pid] = k;
    }
    reap(true);
    return sweep;
}

std::string Report(const std::string &title, Sweep &sweep) {
    std::string report = title + "\n";
    char line[256];
    for (int lib = 0; lib < ip::kLibraries; ++lib) {
        uint64_t total = 0;
        for (uint64_t n : sweep.table[lib]) total += n;
        if (total == 0) continue;
        const auto &t = sweep.table[lib];
        std::snprintf(line, sizeof line,
                      "  %-10s %5llu: %llu absorbed, %llu clean failure, %llu wrong result, %llu crash\n",
                      ip::LibraryName(ip::Library(lib)), static_cast<unsigned long long>(total),
                      static_cast<unsigned long long>(t[0]), static_cast<unsigned long long>(t[1]),
                      static_cast<unsigned long long>(t[2]), static_cast<unsigned long long>(t[3]));
        report += line;
    }
    for (auto &[what, ks] : sweep.listed) {
        std::sort(ks.begin(), ks.end());  // the children end in any order
        report += "  " + what + " at allocation";
        for (size_t i = 0; i < ks.size() && i < 12; ++i) report += " " + std::to_string(ks[i]);
        if (ks.size() > 12) report += " ...";
        report += "\n";
    }
    return report;
}

// KESTROVA_STACK_SWEEP_REPORT names a file the reports are added to.
void Publish(const std::string &report) {
    std::printf("%s", report.c_str());
    if (const char *path = std::getenv("KESTROVA_STACK_SWEEP_REPORT")) {
        if (FILE *f = std::fopen(path, "a")) {
            std::fputs(report.c_str(), f);
            std::fclose(f);
        }
    }
}

// Our own libraries fail cleanly at every site; a failure inside FFmpeg's
// libraries may still take a picture or crash the AAC decoder
// (docs/reliability.md), but never below one of ours. With fields, a field
// that libLumacorde loses puts the module's field counter out of step, and
// the pairs after it are woven from two frames (docs/reliability.md): there
// libLumacorde is held to no crash only.
void ExpectOursClean(const Sweep &sweep, bool fields = false) {
    for (ip::Library lib : {ip::kModule, ip::kBrantel, ip::kLumacorde}) {
        EXPECT_EQ(sweep.table[lib][kCrash], 0u) << ip::LibraryName(lib) << ": crashes";
        if (lib == ip::kLumacorde && fields) continue;
        EXPECT_EQ(sweep.table[lib][kWrong], 0u) << ip::LibraryName(lib) << ": wrong results";
    }
    for (ip::Library lib : {ip::kTonivale, ip::kSwscale, ip::kOther})
        EXPECT_EQ(sweep.table[lib][kCrash], 0u) << ip::LibraryName(lib) << ": crashes";
}

// KESTROVA_STACK_SWEEP_ONLY=k fails allocation k in this process, for a
// debugger, and prints both runs (KESTROVA_STACK_SWEEP_ONWARD=1: every
// allocation from the k-th on); true when it did.
bool DebugOnly(const std::vector<Bytes> &packets, int32_t width, int32_t height, const Trace &clean) {
    const char *only = std::getenv("KESTROVA_STACK_SWEEP_ONLY");
    if (only == nullptr) return false;
    const uint64_t k = std::strtoull(only, nullptr, 10);
    std::printf("allocation %llu (%s, %zu bytes) fails\n", static_cast<unsigned long long>(k),
                ip::LibraryName(ip::LibraryOf(k)), ip::SizeOf(k));
    ip::Arm(k, std::getenv("KESTROVA_STACK_SWEEP_ONWARD") != nullptr);
    const Trace failed = ClientRun(packets, width, height);
    ip::Disarm();
    std::printf("Initial %d, Create %d; step: result picture audio, failed | clean\n", failed.initial, failed.create);
    for (size_t i = 0; i < failed.steps.size() || i < clean.steps.size(); ++i) {
        const Step f = i < failed.steps.size() ? failed.steps[i] : Step{};
        const Step c = i < clean.steps.size() ? clean.steps[i] : Step{};
        std::printf("  %zu: %d %016llx%s %016llx | %d %016llx %016llx\n", i, f.result,
                    static_cast<unsigned long long>(f.picture), f.close ? " (close)" : "",
                    static_cast<unsigned long long>(f.audio), c.result, static_cast<unsigned long long>(c.picture),
                    static_cast<unsigned long long>(c.audio));
    }
    std::printf("%s\n", kOutcomeNames[Judge(failed, clean)]);
    return true;
}

TEST(StackAllocationSweep, EveryAllocationOfTheRealStackFailsOnce) {
    if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg and x264 are needed";
    TempDir dir;
    PackedStream stream;
    ASSERT_TRUE(MakePackedStream(dir.Path(), 176, 144, 4, 2, 1, stream));
    // The second packet carries AAC, the third G.726, the others G.711.
    std::vector<Bytes> aac, g726;
    Bytes reference;
    ASSERT_TRUE(MakeAudio(FindAudioStream("AacMono16k"), dir.Path(), aac, reference));
    ASSERT_TRUE(MakeAudio(FindAudioStream("G726_32"), dir.Path(), g726, reference));
    std::vector<Bytes> packets = stream.packets;
    packets[1] = Pack(stream.units[1], {aac[1]}, PacketTimestamp(1), TONIVALE_AAC_ADTS);
    packets[2] = Pack(stream.units[2], {g726[0], g726[1]}, PacketTimestamp(2), TONIVALE_G726_32);

    Trace clean;
    const uint64_t sites = Prepare(packets, stream.width, stream.height, clean);
    ASSERT_GT(sites, 100u);
    ASSERT_LE(sites, ip::kMaxNoted);
    bool audioKinds[3] = {};
    for (size_t i = 0; i < 3; ++i) audioKinds[i] = clean.steps[i].audio != 0;
    ASSERT_TRUE(audioKinds[0] && audioKinds[1] && audioKinds[2]) << "G.711, AAC and G.726 all decode";

    if (DebugOnly(packets, stream.width, stream.height, clean)) return;

    Sweep sweep = RunSweep(sites, false, packets, stream.width, stream.height, clean);
    Publish(Report("allocations of one run, by library, and what failing each once did:", sweep));
    ExpectOursClean(sweep);
}

// A longer interlaced stream (16 frames of 176 x 144, MBAFF, B-frames, a
// keyframe every 8), with AAC on ten packets, so that the sweep reaches the
// deinterlacer's creation and the AAC decoder's later frames; each
// allocation fails once, then every allocation from the n-th on.
TEST(StackAllocationSweep, LongInterlacedStreamFailsOnceAndFromTheNthOn) {
    if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg and x264 are needed";
    TempDir dir;
    PackedStream stream;
    ASSERT_TRUE(MakePackedStream(dir.Path(), 176, 144, 16, 8, 1, stream, true));
    std::vector<Bytes> aac, g726;
    Bytes decoded;
    ASSERT_TRUE(MakeAudio(FindAudioStream("AacMono16k"), dir.Path(), aac, decoded));
    ASSERT_TRUE(MakeAudio(FindAudioStream("G726_32"), dir.Path(), g726, decoded));
    ASSERT_GE(aac.size(), 11u);
    std::vector<Bytes> packets = stream.packets;
    for (size_t i = 1; i <= 10; ++i)
        packets[i] = Pack(stream.units[i], {aac[i]}, PacketTimestamp(i), TONIVALE_AAC_ADTS);
    packets[11] = Pack(stream.units[11], {g726[0], g726[1]}, PacketTimestamp(11), TONIVALE_G726_32);

    Trace clean;
    const uint64_t sites = Prepare(packets, stream.width, stream.height, clean);
    ASSERT_GT(sites, 100u);
    ASSERT_LE(sites, ip::kMaxNoted);
    // Every frame comes out deinterlaced from its two fields.
    size_t frames = 0;
    for (const Step &st : clean.steps) frames += st.result == 0 && st.size == 3u * 176 * 72 ? 1 : 0;
    ASSERT_EQ(frames, 16u) << "the fields reach the deinterlacer";
    // The clean pictures, for the failed runs to compare with.
    Reference reference;
    ASSERT_EQ(Initial(), 0);
    const int32_t size[2] = {stream.width, stream.height};
    int32_t handle = -1;
    ASSERT_EQ(Create(&handle, size), 0);
    auto keep = [&](int32_t r, const DecodeOutput &out) {
        if (r != 0) return;
        reference.timestamps.push_back(out.u32TimeStamp);
        reference.pictures.emplace_back(out.pucPicture, out.pucPicture + out.u32PicSize);
    };
    for (const Bytes &p : packets) {
        DecodeOutput out{};
        keep(Decode(handle, p.data(), int32_t(p.size()), &out), out);
    }
    for (int guard = 0; guard < 16; ++guard) {
        DecodeOutput out{};
        const int32_t r = Decode(handle, nullptr, 0, &out);
        if (r != 0) break;
        keep(r, out);
    }
    Release(handle);
    Cleanup();
    ASSERT_EQ(reference.pictures.size(), 16u);
    g_reference = &reference;
    if (DebugOnly(packets, stream.width, stream.height, clean)) return;

    Sweep once = RunSweep(sites, false, packets, stream.width, stream.height, clean);
    Publish(Report("long interlaced stream, " + std::to_string(sites) + " allocations, each failing once:", once));
    ExpectOursClean(once, true);
    Sweep onward = RunSweep(sites, true, packets, stream.width, stream.height, clean);
    Publish(Report(
        "long interlaced stream, every allocation from the n-th on failing, n = 1.." + std::to_string(sites) + ":",
        onward));
    ExpectOursClean(onward, true);
}

// A short progressive H.265 stream (6 frames of 176 x 144, B-frames, a
// keyframe every 3) with G.711: libavcodec's HEVC decoder behind
// libLumacorde, with its recognition of the codec, each allocation failing
// once, then every allocation from the n-th on, judged as the H.264 runs.
TEST(StackAllocationSweep, ShortH265StreamFailsOnceAndFromTheNthOn) {
    if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg (with libx265) and x264 are needed";
    TempDir dir;
    PackedStream stream;
    ASSERT_TRUE(MakePackedH265Stream(dir.Path(), 176, 144, 6, 3, 1, stream));
    Trace clean;
    const uint64_t sites = Prepare(stream.packets, stream.width, stream.height, clean);
    ASSERT_GT(sites, 100u);
    ASSERT_LE(sites, ip::kMaxNoted);
    size_t pictures = 0;
    for (const Step &st : clean.steps) pictures += st.result == 0 && st.size == 176u * 144 * 3 / 2 ? 1 : 0;
    ASSERT_EQ(pictures, 6u) << "every picture decodes";
    if (DebugOnly(stream.packets, stream.width, stream.height, clean)) return;

    Sweep once = RunSweep(sites, false, stream.packets, stream.width, stream.height, clean);
    Publish(Report("short H.265 stream, " + std::to_string(sites) + " allocations, each failing once:", once));
    ExpectOursClean(once);
    Sweep onward = RunSweep(sites, true, stream.packets, stream.width, stream.height, clean);
    Publish(
        Report("short H.265 stream, every allocation from the n-th on failing, n = 1.." + std::to_string(sites) + ":",
               onward));
    ExpectOursClean(onward);
}

}  // namespace
}  // namespace kestrova::test
