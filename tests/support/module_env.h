// A private copy of the module, loaded from a temporary folder together with
// chosen stand-in companions, so every test starts from a freshly loaded
// module and exercises the module's own loader.
#ifndef KESTROVA_TESTS_MODULE_ENV_H
#define KESTROVA_TESTS_MODULE_ENV_H

#include <cstdint>
#include <ios>
#include <string>
#include <vector>

#include "fakectl.h"
#include "kestrova/kestrova.h"

namespace kestrova::test {

struct Exports {
    int32_t (*Initial)();
    int32_t (*Create)(int32_t *, const int32_t *);
    int32_t (*Decode)(int32_t, const uint8_t *, int32_t, DecodeOutput *);
    int32_t (*ClearBuf)(int32_t);
    void (*Release)(int32_t);
    void (*Cleanup)();
    int32_t (*AudioEncReset)(int32_t);
    int32_t (*AudioEncEncode)(int32_t, int32_t, int32_t);
    // Only in the test build of the module (seam = true).
    void (*SeamReset)();
    void (*SeamFailNth)(int64_t);
    void (*SeamFailAbove)(uint64_t);
    int64_t (*SeamCount)();
    uint64_t (*SeamSize)(int64_t);
};

// A library's file name as this platform spells it: "libX.so", or "X.dll" on Windows.
#if defined(_WIN32)
inline std::string LibFile(const std::string &stem) { return stem + ".dll"; }
#else
inline std::string LibFile(const std::string &stem) { return "lib" + stem + ".so"; }
#endif
// The module's own file name.
inline const std::string kModuleFile = LibFile("Kestrova");

struct Layout {
    // Stand-ins to copy beside the module, as "<variant>/<file>", e.g. "full/libLumacorde_mx.so".
    std::vector<std::string> companions{"full/" + LibFile("Lumacorde_mx"), "full/" + LibFile("Tonivale")};
    // The folder of the module below the temporary root; may hold several levels.
    std::string moduleDir = "mod";
    std::string moduleFile = kModuleFile;
    // Stand-ins go into this folder below the root instead ("" = beside the module).
    std::string companionDir;
    bool seam = false;
};

class ModuleEnv {
public:
    explicit ModuleEnv(const Layout &layout = Layout{});
    ~ModuleEnv();
    ModuleEnv(const ModuleEnv &) = delete;
    ModuleEnv &operator=(const ModuleEnv &) = delete;

    bool loaded() const { return m_module != nullptr; }
    const std::string &error() const { return m_error; }
    const Exports &api() const { return m_api; }
    const std::string &root() const { return m_root; }
    const std::string &modulePath() const { return m_modulePath; }
    // Everything the logging library wrote since the module was loaded.
    std::string Log() const;

private:
    std::string m_root;
    std::string m_modulePath;
    std::string m_logPath;
    std::string m_error;
    void *m_module = nullptr;
    Exports m_api{};
};

// The calls recorded by the stand-ins, in order.
std::vector<FakeCall> Calls();
// The names "lib:fn" of the recorded calls, optionally only those of one function.
std::vector<std::string> CallNames(const std::string &onlyFn = "");
int CountCalls(const std::string &fn);

// A packet: header fields, video bytes, audio bytes.
struct PacketFields {
    int32_t frameLen = -1;  // -1: the packet's own length
    uint32_t timestamp = 0;
    std::vector<uint8_t> video;
    uint16_t audioFrames = 0;
    uint16_t audioFrameSize = 0;
    uint8_t coder = 0;
    std::vector<uint8_t> audio;
};
std::vector<uint8_t> MakePacket(const PacketFields &contents);

// A frame or field picture answer of the stand-in H.264 library.
FakePicture Picture(uint32_t width, uint32_t height, uint32_t yStride, uint32_t uvStride, uint32_t seed,
                    uint32_t outStruct = 0, int32_t result = 0);
// A user-data block: value1, value2, text length, then text.
void SetUserData(FakePicture &picture, uint16_t value1, uint16_t value2, const std::string &text,
                 int32_t lengthField = -1, int32_t byteCount = -1);

// The packed W x H picture the stand-in's planes for seed give.
std::vector<uint8_t> PackedPicture(uint32_t width, uint32_t height, uint32_t seed);

// Runs a program with extra environment; its exit status.
int RunProgram(const std::string &path, const std::vector<std::string> &environment);

// The environment entry that puts dir first in the system's search order for
// libraries (LD_LIBRARY_PATH; PATH on Windows), and the variable's name.
std::string LibrarySearchPathEntry(const std::string &dir);
const char *LibrarySearchPathVariable();

// relative ("a/b", "/" separated) below root, in the platform's own form.
std::string PathBelow(const std::string &root, const std::string &relative);
// A path of the build tree as this program names it (under Wine, a host path
// is reached through drive Z:).
std::string HostPath(const std::string &path);
// The path under which the module loads the companion file from the folder
// dir (a path in the platform's form): dir and file joined, on Windows, where
// names ignore case, with dir in lower case.
std::string ModuleLoadPath(const std::string &dir, const std::string &file);

// The build folder holding the stand-in variants ("<variant>/<file>").
std::string FakesDir();

// Scratch folder helpers.
std::string MakeTempRoot();
void CopyFile(const std::string &from, const std::string &to);
void MakeDirs(const std::string &path);
// A file's bytes as they are, or read as text with mode std::ios::in.
std::string ReadFile(const std::string &path, std::ios::openmode mode = std::ios::binary);

}  // namespace kestrova::test

#endif
