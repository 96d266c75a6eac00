// Finding and binding the companion libraries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "module_env.h"

namespace kestrova::test {
namespace {

// Checks which companion libraries Initial binds, from where, in which order, and what it logs on
// the way. Each layout places chosen fake libraries near a copy of the module; the tests then
// compare the recorded loads, the log lines and the outcome of Create. A plain-name lookup comes
// first and the module's own directory second, and the audio library is bound before the video
// library, which has a preferred and a fallback file. Cases that depend on the process's search
// path run a separate probe program. The last groups use fakes that lack one export or fail audio
// initialisation, to show what stays loaded and what is undone.
const char kReload[] = "hMod == NULL, LoadLibrary will reload local ";
const char kPreferredFailed[] = "===========Kestrova Load Lumacorde_mx.dll failed=========";
const char kFallbackFailed[] = "===========Kestrova Load Lumacorde.dll failed=========";
// On Windows preferred_separator is a wide character; the backslash narrows to char without loss.
const char kSeparator = std::filesystem::path::preferred_separator;

// Library names in load order. A library that could not be found leaves no entry, so an empty list
// means that nothing was loaded at all.
std::vector<std::string> Loaded() {
    std::vector<std::string> libs;
    for (const FakeCall &c : Calls())
        if (std::string(c.fn) == "load") libs.push_back(c.lib);
    return libs;
}

// Path of the library's first recorded load, or an empty string if it was not loaded.
std::string LoadedPath(const std::string &lib) {
    for (const FakeCall &c : Calls())
        if (std::string(c.fn) == "load" && lib == c.lib) return c.path;
    return "";
}

// The log's lines with the date stamp taken off.
std::vector<std::string> LogLines(const ModuleEnv &env) {
    std::vector<std::string> lines;
    const std::string log = env.Log();
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        // A last line without a newline still counts; start then moves past the end and stops the
        // loop.
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        // The stamp takes 24 characters: 10 for the day, a space, 8 for the time, 4 for the point
        // and milliseconds, and another space. Shorter lines are kept whole, so a malformed record
        // fails the comparison visibly.
        lines.push_back(line.size() > 24 ? line.substr(24) : line);
        start = end + 1;
    }
    return lines;
}

// The record written when the plain-name lookup of a library failed and the module's directory is
// tried next. It says nothing about whether that second step succeeds.
std::string Reload(const std::string &file) {
    return "file: .\\Share\\CommonFun line: 85 " + std::string(kReload) + file;
}

// Returns the handle, or -1 for any failure. Tests that must tell -2 (not initialised) from -1
// call Create themselves.
int32_t OpenInstance(const Exports &api) {
    int32_t handle = -1;
    const int32_t size[2] = {352, 288};
    return api.Create(&handle, size) == 0 ? handle : -1;
}

TEST(Loading, PreferredBesideTheModuleIsBoundAndTheFallbackNeverOpened) {
    Layout layout;
    layout.companions = {"full/" + LibFile("Lumacorde_mx"), "full/" + LibFile("Lumacorde"),
                         "full/" + LibFile("Tonivale")};
    ModuleEnv env(layout);
    ASSERT_EQ(env.api().Initial(), 0);
    // Comparing the complete list covers both claims: audio comes first, and the fallback file is
    // absent although it lies in the same directory.
    EXPECT_EQ(Loaded(), (std::vector<std::string>{"Tonivale", "Lumacorde_mx"}));
    // Neither is on the system's search path: each is looked up there first.
    EXPECT_EQ(LogLines(env), (std::vector<std::string>{Reload(LibFile("Tonivale")), Reload(LibFile("Lumacorde_mx"))}));
    EXPECT_EQ(OpenInstance(env.api()), 0);
    // The recorded call names the library it ran in, which shows that the bound functions come
    // from the preferred file and not just that it was loaded.
    EXPECT_EQ(CallNames("Hi264DecCreate"), std::vector<std::string>{"Lumacorde_mx:Hi264DecCreate"});
}

TEST(Loading, FallbackIsBoundWhenThePreferredIsMissing) {
    Layout layout;
    layout.companions = {"full/" + LibFile("Lumacorde"), "full/" + LibFile("Tonivale")};
    ModuleEnv env(layout);
    ASSERT_EQ(env.api().Initial(), 0);
    // The preferred library fails in both places before the fallback is tried, and the fallback
    // goes through the same two steps. No failure line for the fallback follows, because its
    // directory load succeeds.
    EXPECT_EQ(LogLines(env), (std::vector<std::string>{Reload(LibFile("Tonivale")), Reload(LibFile("Lumacorde_mx")),
                                                       kPreferredFailed, Reload(LibFile("Lumacorde"))}));
    EXPECT_EQ(OpenInstance(env.api()), 0);
    EXPECT_EQ(CallNames("Hi264DecCreate"), std::vector<std::string>{"Lumacorde:Hi264DecCreate"});
}

TEST(Loading, NoVideoLibraryFailsInitialAndUnloadsTheAudioLibrary) {
    Layout layout;
    layout.companions = {"full/" + LibFile("Tonivale")};
    ModuleEnv env(layout);
    EXPECT_EQ(env.api().Initial(), -1);
    EXPECT_EQ(LogLines(env),
              (std::vector<std::string>{Reload(LibFile("Tonivale")), Reload(LibFile("Lumacorde_mx")), kPreferredFailed,
                                        Reload(LibFile("Lumacorde")), kFallbackFailed}));
    // No InitAudioDec appears between load and unload: audio is initialised only once a video
    // library is bound as well.
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"Tonivale:load", "Tonivale:unload"}));
    int32_t handle = -1;
    const int32_t size[2] = {352, 288};
    EXPECT_EQ(env.api().Create(&handle, size), -2);
}

TEST(Loading, NoAudioLibraryFailsBeforeTheVideoLibraryIsTried) {
    Layout layout;
    layout.companions = {"full/" + LibFile("Lumacorde_mx")};
    ModuleEnv env(layout);
    EXPECT_EQ(env.api().Initial(), -1);
    EXPECT_TRUE(Loaded().empty());
    // The audio library has no failure line of its own, so the reload record is all that is
    // logged, and no video library name appears after it.
    EXPECT_EQ(LogLines(env), std::vector<std::string>{Reload(LibFile("Tonivale"))});
}

TEST(Loading, ModuleUnderAnotherNameLoadsNothingAndLogsNothing) {
    Layout layout;
    // The companions do lie beside the module, so its file name alone causes the failure. The
    // empty log shows that Initial gives up before even the reload record would be written.
    layout.moduleFile = LibFile("CameraDecoder");
    layout.companions = {"full/" + LibFile("Lumacorde_mx"), "full/" + LibFile("Tonivale")};
    ModuleEnv env(layout);
    EXPECT_EQ(env.api().Initial(), -1);
    EXPECT_TRUE(Loaded().empty());
    EXPECT_EQ(env.Log(), "");
}

// One placement of module and companions. The directories are relative to the environment's
// temporary root.
struct PathCase {
    const char *name;
    std::string moduleDir;
    std::string moduleFile;
    std::string companionDir;  // "" beside the module, "." the root
};

class ModulePathMatching : public ::testing::TestWithParam<PathCase> {};

TEST_P(ModulePathMatching, FindsTheCompanionsWhereThePathSays) {
    const PathCase &c = GetParam();
    Layout layout;
    layout.moduleDir = c.moduleDir;
    layout.moduleFile = c.moduleFile;
    layout.companionDir = c.companionDir;
    ModuleEnv env(layout);
    ASSERT_EQ(env.api().Initial(), 0) << env.Log();
    // The only non-empty companionDir in the table is ".", so the root stands for it here; another
    // value would need its own branch. The separator is appended because the load path is the
    // directory followed directly by the file name.
    const std::string expectedDir =
        (c.companionDir.empty() ? PathBelow(env.root(), c.moduleDir) : env.root()) + kSeparator;
    EXPECT_EQ(LoadedPath("Lumacorde_mx"), ModuleLoadPath(expectedDir, LibFile("Lumacorde_mx")));
    EXPECT_EQ(LoadedPath("Tonivale"), ModuleLoadPath(expectedDir, LibFile("Tonivale")));
}

// Changes only the ASCII letters a to z, independent of the locale, so path separators, digits and
// dots stay as they are.
std::string UpperCase(std::string text) {
    for (char &c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return text;
}

// "LibKestrova.so" for "libKestrova.so", "kestrova.dll" for "Kestrova.dll".
std::string FirstLetterSwapped(std::string text) {
    // Works on the by-value copy. The text must start with an ASCII letter: an empty string has no
    // first letter to swap, and another character would be shifted by the second branch into
    // something unrelated.
    char &c = text[0];
    c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c - 'A' + 'a');
    return text;
}

// In the last row the folder is the module's file name with the first letter's case swapped plus
// ".d". The match ignores case, so it already hits that folder, the directory ends at the root,
// and the companions are placed there instead of beside the module.
INSTANTIATE_TEST_SUITE_P(Paths, ModulePathMatching,
                         ::testing::Values(
                             // The name is compared without case; the directory keeps its own case
                             // (on Windows the module hands the system the lower-case path).
                             PathCase{"UpperCaseFileName", "mod", UpperCase(kModuleFile), ""},
                             PathCase{"MixedCaseDirectory", "Cameras/Site-A", kModuleFile, ""},
                             PathCase{"UpperCaseDirectoryAndName", "CAMERAS/SITE-B", UpperCase(kModuleFile), ""},
                             // The first occurrence of the name decides where the directory ends.
                             PathCase{"NameEarlierInThePath", FirstLetterSwapped(kModuleFile) + ".d/inner", kModuleFile,
                                      "."}),
                         [](const auto &info) { return std::string(info.param.name); });

// Directory paths of a chosen length: the directory load is tried only when
// the companion's full path fits 259 bytes with its terminator.
struct LengthCase {
    const char *name;
    const char *limitingLibrary;  // the directory's length is that of the longest one for this library's path ...
    size_t beyond;                // ... plus this many bytes
    int32_t initialResult;
    const char *boundVideo;  // "" when none
};

class PathLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(PathLength, DirectoryLoadNeedsTheWholePathToFit) {
    const LengthCase &c = GetParam();
    // Length of the module's directory with its separator.
    const size_t insertAt = 259 - 1 - LibFile(c.limitingLibrary).size() + c.beyond;
    // Made only to measure how long a temporary root is; ModuleEnv creates its own later. The
    // length check after its construction would catch a root of another length.
    const std::string probe = MakeTempRoot();
    std::filesystem::remove_all(probe);
    // The root has the length of the probe; pad the folder below it.
    const size_t rootLength = probe.size() + 1;
    // Leaves room for a folder name below the root and keeps the unsigned subtraction below from
    // wrapping when the temporary path is very long.
    ASSERT_GT(insertAt, rootLength + 8);
    std::string dir;
    size_t remaining = insertAt - rootLength - 1;  // without the final separator
    while (remaining > 0) {
        // Splits the padding into folder names of about 100 bytes, since file systems commonly
        // limit one name to 255. A remainder of 150 becomes 100 letters, a slash and 49 letters.
        // The bound is 101 and not 100 because splitting 101 would leave a single byte, which the
        // slash would use up, and the path would end in a separator.
        const size_t part = remaining > 101 ? 100 : remaining;
        dir += std::string(part, 'd');
        remaining -= part;
        if (remaining > 0) {
            dir += "/";
            --remaining;
        }
    }
    Layout layout;
    layout.moduleDir = dir;
    layout.companions = {"full/" + LibFile("Lumacorde_mx"), "full/" + LibFile("Lumacorde"),
                         "full/" + LibFile("Tonivale")};
    ModuleEnv env(layout);
    ASSERT_EQ(env.modulePath().size(), insertAt + kModuleFile.size());
    EXPECT_EQ(env.api().Initial(), c.initialResult) << env.Log();
    std::vector<std::string> videos;
    for (const std::string &lib : Loaded())
        if (lib != "Tonivale") videos.push_back(lib);
    const std::vector<std::string> expected =
        c.boundVideo[0] != '\0' ? std::vector<std::string>{c.boundVideo} : std::vector<std::string>{};
    EXPECT_EQ(videos, expected);
}

// The preferred name is three letters longer than the fallback name, so a directory one byte too
// long for it still suits the fallback. The audio name is one letter shorter than the fallback
// name: in FallbackTooLong audio still fits and Initial fails for want of a video library, while
// in AudioTooLong audio itself no longer fits.
INSTANTIATE_TEST_SUITE_P(Lengths, PathLength,
                         ::testing::Values(LengthCase{"PreferredJustFits", "Lumacorde_mx", 0, 0, "Lumacorde_mx"},
                                           LengthCase{"PreferredTooLong", "Lumacorde_mx", 1, 0, "Lumacorde"},
                                           LengthCase{"FallbackJustFits", "Lumacorde", 0, 0, "Lumacorde"},
                                           LengthCase{"FallbackTooLong", "Lumacorde", 1, -1, ""},
                                           LengthCase{"AudioTooLong", "Tonivale", 1, -1, ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Loading, PlainNameComesFirst) {
    // A directory apart from any module layout, so companions found in it can only have come
    // through the search path.
    const std::string dir = MakeTempRoot();
    for (const std::string &f : {LibFile("Lumacorde_mx"), LibFile("Tonivale")})
        CopyFile(PathBelow(FakesDir(), "full/" + f), PathBelow(dir, f));
    // The search path is read when a process starts: the probe runs as a process of its own.
    const int status = RunProgram(KESTROVA_LOADER_PROBE, {LibrarySearchPathEntry(dir)});
    // Removed before the status is checked, so a failing probe leaves no folder behind.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, 0);
}

#if !defined(_WIN32)
// An empty entry of LD_LIBRARY_PATH (a trailing ':') is the current folder:
// libraries planted there are what the plain-name step loads. A client that
// loads the shipped companions by full path before Initial makes the
// plain-name step find those, already loaded, by their names, whatever the
// search path holds.
TEST(Loading, EmptySearchPathEntryIsTheCurrentFolder) {
    const std::string planted = MakeTempRoot();
    for (const std::string &f : {LibFile("Lumacorde_mx"), LibFile("Tonivale")})
        CopyFile(PathBelow(FakesDir(), "full/" + f), PathBelow(planted, f));
    const int status =
        RunProgram(KESTROVA_LOADER_PROBE, {"LD_LIBRARY_PATH=/nonexistent:", "KESTROVA_PROBE_CWD=" + planted});
    std::filesystem::remove_all(planted);
    EXPECT_EQ(status, 0) << "the planted companions are loaded from the current folder";
}

TEST(Loading, CompanionsLoadedByFullPathBeforeInitialAreTheOnesBound) {
    const std::string planted = MakeTempRoot();
    const std::string shipped = MakeTempRoot();
    for (const std::string &f : {LibFile("Lumacorde_mx"), LibFile("Tonivale")}) {
        // A planted H.264 library without Hi264DecCreate would make Create fail.
        CopyFile(PathBelow(FakesDir(), (f == LibFile("Tonivale") ? "full/" : "no-create/") + f), PathBelow(planted, f));
        CopyFile(PathBelow(FakesDir(), "full/" + f), PathBelow(shipped, f));
    }
    const int status = RunProgram(
        KESTROVA_LOADER_PROBE,
        {"LD_LIBRARY_PATH=" + planted + ":", "KESTROVA_PROBE_CWD=" + planted, "KESTROVA_PROBE_PRELOAD=" + shipped});
    std::filesystem::remove_all(planted);
    std::filesystem::remove_all(shipped);
    EXPECT_EQ(status, 0) << "the companions loaded before Initial are bound, none from the search path";
}
#endif

// A missing export leaves its slot empty; each user of the slot copes.
TEST(MissingExports, NoDecoderCreationFailsCreate) {
    Layout layout;
    layout.companions = {"no-create/" + LibFile("Lumacorde_mx"), "full/" + LibFile("Tonivale")};
    ModuleEnv env(layout);
    // Initial succeeds because binding does not insist on each export; the gap shows only when an
    // instance is opened.
    ASSERT_EQ(env.api().Initial(), 0);
    EXPECT_EQ(OpenInstance(env.api()), -1);
    // The video decoder is created before the audio decoder, so its failure ends the opening
    // before audio is touched. The log text is the same as when the library's function returns
    // null.
    EXPECT_EQ(CountCalls("CreateAudioDecoder"), 0);
    EXPECT_NE(env.Log().find("[CLS_H264Decoder::Initial] Create decoder failed!"), std::string::npos);
}

TEST(MissingExports, NoFrameDecodingGivesNoPicture) {
    Layout layout;
    layout.companions = {"no-frame/" + LibFile("Lumacorde_mx"), "full/" + LibFile("Tonivale")};
    ModuleEnv env(layout);
    ASSERT_EQ(env.api().Initial(), 0);
    const int32_t handle = OpenInstance(env.api());
    ASSERT_EQ(handle, 0);
    PacketFields contents;
    // An H.264 start code followed by the header byte of an IDR slice: 0x65 & 0x1f is 5. The
    // packet therefore carries video data, and the -1 comes from the missing decode function.
    contents.video = {0, 0, 0, 1, 0x65};
    const std::vector<uint8_t> packet = MakePacket(contents);
    DecodeOutput out{};
    EXPECT_EQ(env.api().Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out), -1);
    // The call without a packet has to cope with the empty slot too, not just the path that parses
    // one.
    EXPECT_EQ(env.api().Decode(handle, nullptr, 0, &out), -1);
}

TEST(MissingExports, NoReleaseFunctionsAreSkipped) {
    Layout layout;
    // Both libraries lack their closing functions, so Release and Cleanup each meet empty slots on
    // the video and the audio side.
    layout.companions = {"no-destroy/" + LibFile("Lumacorde_mx"), "no-release/" + LibFile("Tonivale")};
    ModuleEnv env(layout);
    ASSERT_EQ(env.api().Initial(), 0);
    ASSERT_EQ(OpenInstance(env.api()), 0);
    ASSERT_EQ(OpenInstance(env.api()), 1);
    env.api().Release(0);
    env.api().Cleanup();
    EXPECT_EQ(CountCalls("Hi264DecCreate"), 2);
    // Missing closing functions must not stop Cleanup halfway: both libraries are still unloaded.
    EXPECT_EQ(CountCalls("unload"), 2);
}

TEST(MissingExports, NoAudioInitialisationFailsInitial) {
    Layout layout;
    layout.companions = {"full/" + LibFile("Lumacorde_mx"), "no-init/" + LibFile("Tonivale")};
    ModuleEnv env(layout);
    EXPECT_EQ(env.api().Initial(), -1);
    // The second call fails in the same way but finds both libraries bound. This differs from a
    // missing video library, where the audio library is unloaded again.
    EXPECT_EQ(env.api().Initial(), -1);
    EXPECT_EQ(CountCalls("load"), 2) << "the bindings stay loaded across the retry";
}

TEST(MissingExports, NoAudioDecoderCreationFailsCreate) {
    Layout layout;
    layout.companions = {"full/" + LibFile("Lumacorde_mx"), "no-create/" + LibFile("Tonivale")};
    ModuleEnv env(layout);
    ASSERT_EQ(env.api().Initial(), 0);
    EXPECT_EQ(OpenInstance(env.api()), -1);
    // The video decoder already exists when the audio side fails, so it has to be destroyed
    // exactly once for the opening to leave nothing behind.
    EXPECT_EQ(CallNames("Hi264DecDestroy"), std::vector<std::string>{"Lumacorde_mx:Hi264DecDestroy"});
}

TEST(AudioInitialisation, FailureKeepsTheBindingsAndTheNextInitialRetriesIt) {
    ModuleEnv env;
    // One scripted result: the first InitAudioDec call returns -5, and the second one, past the
    // end of the list, succeeds. Initial reports -1 whatever the library's own code was.
    const int32_t results[] = {-5};
    fakectl_audio_init_results(results, 1);
    EXPECT_EQ(env.api().Initial(), -1);
    int32_t handle = -1;
    const int32_t size[2] = {352, 288};
    // Loaded libraries are not enough; until audio initialisation succeeds, Create answers as if
    // Initial had never been called.
    EXPECT_EQ(env.api().Create(&handle, size), -2);
    EXPECT_EQ(env.api().Initial(), 0);
    // Two loads but two initialisations: the retry repeats only the step that failed.
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"Tonivale:load", "Lumacorde_mx:load", "Tonivale:InitAudioDec",
                                                     "Tonivale:InitAudioDec"}));
    EXPECT_EQ(env.api().Create(&handle, size), 0);
}

TEST(AudioInitialisation, CleanupAfterTheFailureUnloadsBothLibraries) {
    ModuleEnv env;
    const int32_t results[] = {-1};
    fakectl_audio_init_results(results, 1);
    ASSERT_EQ(env.api().Initial(), -1);
    env.api().Cleanup();
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"Tonivale:load", "Lumacorde_mx:load", "Tonivale:InitAudioDec",
                                                     "Tonivale:unload", "Lumacorde_mx:unload"}));
    EXPECT_EQ(CountCalls("DestroyAudioDec"), 0) << "the library was never initialised";
    EXPECT_EQ(env.api().Initial(), 0);
    // Cleanup forgot the bindings, so this Initial loads both libraries afresh: two loads before
    // the cleanup and two after it.
    EXPECT_EQ(CountCalls("load"), 4);
}

}  // namespace
}  // namespace kestrova::test
