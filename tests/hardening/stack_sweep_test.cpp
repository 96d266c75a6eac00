// Every allocation of the whole real stack failing once: the module, the
// logging library, Lumacorde, Tonivale and FFmpeg's libraries, on a short
// real stream with G.711, G.726 and AAC audio. One run counts the
// allocations and notes which library made each; then each allocation
// fails once, in a child process of its own, so that a crash is seen as
// one and the sweep goes on. Each run is judged against the clean run:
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
    bool operator==(const Step &) const = default;
};

struct Trace {
    int32_t initial = -1, create = -1;
    std::vector<Step> steps;
    bool operator==(const Trace &) const = default;
};

Step Observe(int32_t result, const DecodeOutput &out) {
    Step s{result, 0, 0};
    if (result == 0 && out.pucPicture != nullptr) s.picture = Hash(out.pucPicture, out.u32PicSize);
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
        bool known = s.picture == 0, knownAudio = s.audio == 0;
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
[[noreturn]] void Child(uint64_t k, const std::vector<Bytes> &packets, int32_t width, int32_t height,
                        const Trace &clean) {
    try {
        ip::Arm(k);
        const Trace failed = ClientRun(packets, width, height);
        ip::Disarm();
        _exit(kExitBase + Judge(failed, clean));
    } catch (...) {
        _exit(kExitBase + kOutcomes);
    }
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

    // The libraries stay loaded from the first run on, so that their
    // one-time set-up is behind the sweep and each child only maps them.
    const Trace warm = ClientRun(packets, stream.width, stream.height);
    ASSERT_EQ(warm.initial, 0);
    ASSERT_EQ(warm.create, 0);
    for (const char *name : {"libLumacorde.so", "libTonivale.so"}) {
        const std::string path = std::string(KESTROVA_COMPANION_DIR) + "/" + name;
        ASSERT_NE(dlopen(path.c_str(), RTLD_NOW), nullptr) << dlerror();
    }
    ip::MapLibraries();
    const Trace clean = ClientRun(packets, stream.width, stream.height);
    ASSERT_EQ(clean, warm);
    // The counting run is a child too, so that it starts from the very
    // state each failing child starts from.
    std::fflush(nullptr);
    const pid_t counter = fork();
    ASSERT_GE(counter, 0);
    if (counter == 0) {
        ip::Arm(0);
        const Trace counted = ClientRun(packets, stream.width, stream.height);
        ip::Disarm();
        _exit(counted == clean ? 0 : 1);
    }
    int counterStatus = 0;
    ASSERT_EQ(waitpid(counter, &counterStatus, 0), counter);
    ASSERT_TRUE(WIFEXITED(counterStatus) && WEXITSTATUS(counterStatus) == 0)
        << "the counting run decodes as the clean one";
    const uint64_t sites = ip::NotedTotal();
    ASSERT_GT(sites, 100u);
    ASSERT_LE(sites, ip::kMaxNoted);
    bool audioKinds[3] = {};
    for (size_t i = 0; i < 3; ++i) audioKinds[i] = clean.steps[i].audio != 0;
    ASSERT_TRUE(audioKinds[0] && audioKinds[1] && audioKinds[2]) << "G.711, AAC and G.726 all decode";

    // KESTROVA_STACK_SWEEP_ONLY=k fails allocation k in this process, for a
    // debugger, and prints both runs.
    if (const char *only = std::getenv("KESTROVA_STACK_SWEEP_ONLY")) {
        const uint64_t k = std::strtoull(only, nullptr, 10);
        std::printf("allocation %llu (%s, %zu bytes) fails\n", static_cast<unsigned long long>(k),
                    ip::LibraryName(ip::LibraryOf(k)), ip::SizeOf(k));
        ip::Arm(k);
        const Trace failed = ClientRun(packets, stream.width, stream.height);
        ip::Disarm();
        std::printf("Initial %d, Create %d; step: result picture audio, failed | clean\n", failed.initial,
                    failed.create);
        for (size_t i = 0; i < failed.steps.size() || i < clean.steps.size(); ++i) {
            const Step f = i < failed.steps.size() ? failed.steps[i] : Step{};
            const Step c = i < clean.steps.size() ? clean.steps[i] : Step{};
            std::printf("  %zu: %d %016llx %016llx | %d %016llx %016llx\n", i, f.result,
                        static_cast<unsigned long long>(f.picture), static_cast<unsigned long long>(f.audio), c.result,
                        static_cast<unsigned long long>(c.picture), static_cast<unsigned long long>(c.audio));
        }
        std::printf("%s\n", kOutcomeNames[Judge(failed, clean)]);
        return;
    }

    std::array<std::array<uint64_t, kOutcomes>, ip::kLibraries> table{};
    std::map<std::string, std::vector<uint64_t>> listed;  // "library outcome" -> allocations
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
            ++table[lib][o];
            if (o >= kWrong) listed[std::string(ip::LibraryName(lib)) + " " + kOutcomeNames[o]].push_back(k);
        }
    };
    std::fflush(nullptr);
    for (uint64_t k = 1; k <= sites; ++k) {
        reap(false);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) Child(k, packets, stream.width, stream.height, clean);
        running[pid] = k;
    }
    reap(true);

    std::string report = "allocations of one run, by library, and what failing each once did:\n";
    char line[256];
    for (int lib = 0; lib < ip::kLibraries; ++lib) {
        uint64_t total = 0;
        for (uint64_t n : table[lib]) total += n;
        if (total == 0) continue;
        std::snprintf(line, sizeof line,
                      "  %-10s %5llu: %llu absorbed, %llu clean failure, %llu wrong result, %llu crash\n",
                      ip::LibraryName(ip::Library(lib)), static_cast<unsigned long long>(total),
                      static_cast<unsigned long long>(table[lib][0]), static_cast<unsigned long long>(table[lib][1]),
                      static_cast<unsigned long long>(table[lib][2]), static_cast<unsigned long long>(table[lib][3]));
        report += line;
    }
    for (auto &[what, ks] : listed) {
        std::sort(ks.begin(), ks.end());  // the children end in any order
        report += "  " + what + " at allocation";
        for (size_t i = 0; i < ks.size() && i < 12; ++i) report += " " + std::to_string(ks[i]);
        if (ks.size() > 12) report += " ...";
        report += "\n";
    }
    std::printf("%s", report.c_str());
    if (const char *path = std::getenv("KESTROVA_STACK_SWEEP_REPORT")) {
        if (FILE *f = std::fopen(path, "w")) {
            std::fputs(report.c_str(), f);
            std::fclose(f);
        }
    }
    // Our own libraries fail cleanly at every site; a failure inside
    // FFmpeg's libraries may still take a picture or crash the AAC decoder
    // (docs/reliability.md), but never below one of ours.
    for (ip::Library lib : {ip::kModule, ip::kBrantel, ip::kLumacorde}) {
        EXPECT_EQ(table[lib][kCrash], 0u) << ip::LibraryName(lib) << ": crashes";
        EXPECT_EQ(table[lib][kWrong], 0u) << ip::LibraryName(lib) << ": wrong results";
    }
    for (ip::Library lib : {ip::kTonivale, ip::kSwscale, ip::kOther})
        EXPECT_EQ(table[lib][kCrash], 0u) << ip::LibraryName(lib) << ": crashes";
}

}  // namespace
}  // namespace kestrova::test
