/*
 * Gives each test its own copy of the module in a fresh scratch folder, with the chosen fake
 * companions, and loads it from there. ModuleEnv's constructor lays out the files, sets the log
 * variable, loads the copy and looks up its exports; its destructor undoes this in reverse,
 * unloading before the folder is removed. The free functions build packets and pictures for the
 * fakes, read back the calls the fakes recorded, and run other programs with a changed
 * environment. The record of calls and the environment belong to the whole process, so
 * environments that overlap in time would disturb each other.
 */
#include "module_env.h"

#if defined(_WIN32)
#  include <process.h>
#  include <windows.h>
#  undef CopyFile  // windows.h's name for CopyFileA; ours is the helper below
#else
#  include <dlfcn.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kestrova::test {

namespace {

#if defined(_WIN32)
void *OpenLibrary(const std::string &path) { return reinterpret_cast<void *>(LoadLibraryA(path.c_str())); }
void CloseLibrary(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }
void *Symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}
// Must be called straight after the failed load, before another system call replaces the error
// code.
std::string LastLoadError() { return "LoadLibraryA failed, error " + std::to_string(GetLastError()); }
void SetVariable(const std::string &name, const std::string &value) { _putenv_s(name.c_str(), value.c_str()); }
// Giving _putenv_s an empty value removes the variable, so on Windows an empty variable and an
// unset one are the same.
void UnsetVariable(const std::string &name) { _putenv_s(name.c_str(), ""); }
#else
// RTLD_NOW makes an unresolved symbol fail the load here rather than at a later call; RTLD_LOCAL
// keeps the module's symbols from serving libraries loaded afterwards.
void *OpenLibrary(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void CloseLibrary(void *library) { dlclose(library); }
void *Symbol(void *library, const char *name) { return dlsym(library, name); }
// Only for use after a failed dlopen: with no error pending dlerror gives NULL, from which no
// string can be made.
std::string LastLoadError() { return dlerror(); }
void SetVariable(const std::string &name, const std::string &value) { setenv(name.c_str(), value.c_str(), 1); }
void UnsetVariable(const std::string &name) { unsetenv(name.c_str()); }
#endif

// An export that is not found leaves slot null and raises no error, so a test must check a slot it
// is not sure of before calling it.
template <class F>
void Bind(void *module, const char *name, F &slot) {
    slot = reinterpret_cast<F>(Symbol(module, name));
}

}  // namespace

// Under Windows "/tmp/x" becomes "Z:\tmp\x"; paths that do not begin with a slash, and all paths
// elsewhere, come back unchanged.
std::string HostPath(const std::string &path) {
#if defined(_WIN32)
    // Wine maps the host's root directory to drive Z:.
    if (!path.empty() && path[0] == '/') return fs::path("Z:" + path).make_preferred().string();
#endif
    return path;
}

std::string PathBelow(const std::string &root, const std::string &relative) {
    return (fs::path(root) / fs::path(relative).make_preferred()).string();
}

// On Windows the ASCII capitals of dir, but not of file, become small: "C:\Tmp\" and "Fake.dll"
// give "c:\tmp\Fake.dll". The two are simply joined, so dir must end with its separator.
std::string ModuleLoadPath(const std::string &dir, const std::string &file) {
#if defined(_WIN32)
    std::string lower = dir;
    for (char &c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower + file;
#else
    return dir + file;
#endif
}

std::string FakesDir() { return HostPath(KESTROVA_FAKES_DIR); }

std::string MakeTempRoot() {
    const fs::path base = fs::temp_directory_path();
    std::random_device entropy;
    std::mt19937 pick(entropy());
    const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "kestrova-test-";
        // sizeof letters includes the closing null, so the 1 taken off keeps the index within the
        // 36 characters.
        for (int k = 0; k < 6; ++k) name += letters[pick() % (sizeof letters - 1)];
        // create_directory is false when the folder already exists.
        if (fs::create_directory(base / name)) return (base / name).string();
    }
    throw std::runtime_error("no fresh scratch folder");
}

void MakeDirs(const std::string &path) { fs::create_directories(path); }

void CopyFile(const std::string &from, const std::string &to) {
    // A real copy, never a link: the loader tells libraries apart by file identity.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string &path, std::ios::openmode mode) {
    std::ifstream in(path, mode);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ModuleEnv::ModuleEnv(const Layout &layout) {
    fakectl_reset();
    m_root = MakeTempRoot();
    const std::string moduleDir = PathBelow(m_root, layout.moduleDir);
    MakeDirs(moduleDir);
    // With no companion folder named, the companions go beside the module.
    const std::string companionDir = layout.companionDir.empty() ? moduleDir : PathBelow(m_root, layout.companionDir);
    MakeDirs(companionDir);
    m_modulePath = PathBelow(moduleDir, layout.moduleFile);
    CopyFile(HostPath(layout.seam ? KESTROVA_SEAM_MODULE : KESTROVA_MODULE), m_modulePath);
    for (const std::string &c : layout.companions) {
        // Only the file name is kept: a companion given with a subfolder of the fakes' folder
        // lands directly in companionDir.
        CopyFile(PathBelow(FakesDir(), c), PathBelow(companionDir, fs::path(c).filename().string()));
    }
    m_logPath = PathBelow(m_root, "log.txt");
    // Set before the module is loaded, so that the path is in place whenever code behind the load
    // first asks for it.
    SetVariable("BRANTEL_LOG_FILE", m_logPath);

#if !defined(_WIN32)
    // The module's copy has no run path: its logging library must already be
    // loaded. (On Windows this program imports it, and a DLL's imports are
    // looked for in the program's folder.)
    static void *const brantel = dlopen(KESTROVA_BRANTEL, RTLD_NOW | RTLD_GLOBAL);
    (void)brantel;
#endif
    m_module = OpenLibrary(m_modulePath);
    if (m_module == nullptr) {
        // A failed load does not throw: the text is kept in m_error and no export is looked up.
        // The destructor then skips Cleanup and the unloading but still removes the folder.
        m_error = LastLoadError();
        return;
    }
    Bind(m_module, "Initial", m_api.Initial);
    Bind(m_module, "Create", m_api.Create);
    Bind(m_module, "Decode", m_api.Decode);
    Bind(m_module, "ClearBuf", m_api.ClearBuf);
    Bind(m_module, "Release", m_api.Release);
    Bind(m_module, "Cleanup", m_api.Cleanup);
    Bind(m_module, "AudioEncReset", m_api.AudioEncReset);
    Bind(m_module, "AudioEncEncode", m_api.AudioEncEncode);
    Bind(m_module, "KestrovaSeamReset", m_api.SeamReset);
    Bind(m_module, "KestrovaSeamFailNth", m_api.SeamFailNth);
    Bind(m_module, "KestrovaSeamFailAbove", m_api.SeamFailAbove);
    Bind(m_module, "KestrovaSeamCount", m_api.SeamCount);
    Bind(m_module, "KestrovaSeamSize", m_api.SeamSize);
}

ModuleEnv::~ModuleEnv() {
    if (m_module != nullptr) {
        // Cleanup is code of the module, so it must run before the library is closed. Windows also
        // refuses to delete a DLL that is still loaded, which is why the folder goes last.
        if (m_api.Cleanup != nullptr) m_api.Cleanup();
        CloseLibrary(m_module);
    }
    UnsetVariable("BRANTEL_LOG_FILE");
    std::error_code ignored;
    // The form with an error code is used because an exception must not leave a destructor; a
    // folder that cannot be removed stays behind.
    fs::remove_all(m_root, ignored);
}

std::string ModuleEnv::Log() const {
    // Read as text: the logging library writes its lines in the platform's
    // text form (CR LF on Windows).
    return ReadFile(m_logPath, std::ios::in);
}

std::vector<FakeCall> Calls() {
    std::vector<FakeCall> calls(static_cast<size_t>(fakectl_call_count()));
    for (size_t i = 0; i < calls.size(); ++i) fakectl_call(static_cast<int32_t>(i), &calls[i]);
    return calls;
}

// Gives "library:function" in call order. The filter compares the function alone, so the same name
// in two libraries matches twice; an empty filter takes every call.
std::vector<std::string> CallNames(const std::string &onlyFn) {
    std::vector<std::string> names;
    for (const FakeCall &c : Calls()) {
        if (onlyFn.empty() || onlyFn == c.fn) names.push_back(std::string(c.lib) + ":" + c.fn);
    }
    return names;
}

int CountCalls(const std::string &fn) {
    int n = 0;
    for (const FakeCall &c : Calls()) n += fn == c.fn ? 1 : 0;
    return n;
}

// The header takes 32 bytes, then video, then audio: 6 video and 320 audio bytes make 358, with
// the audio at offset 38. A frameLen of 0 or more is written as given, so a test can state a wrong
// length. The audio frame count and size are also copied as given, not worked out from the audio
// bytes.
std::vector<uint8_t> MakePacket(const PacketFields &contents) {
    std::vector<uint8_t> packet(32 + contents.video.size() + contents.audio.size(), 0);
    FrameHeader header{};
    header.s32FrameLen = contents.frameLen >= 0 ? contents.frameLen : static_cast<int32_t>(packet.size());
    header.u32TimeStamp = contents.timestamp;
    header.u32VFrameLen = static_cast<uint32_t>(contents.video.size());
    header.u16AFrameNum = contents.audioFrames;
    header.u16AFrameSize = contents.audioFrameSize;
    header.u8ACoder = contents.coder;
    std::memcpy(packet.data(), &header, sizeof header);
    std::copy(contents.video.begin(), contents.video.end(), packet.begin() + 32);
    std::copy(contents.audio.begin(), contents.audio.end(),
              packet.begin() + 32 + static_cast<long>(contents.video.size()));
    return packet;
}

FakePicture Picture(uint32_t width, uint32_t height, uint32_t yStride, uint32_t uvStride, uint32_t seed,
                    uint32_t outStruct, int32_t result) {
    FakePicture p{};
    p.result = result;
    p.width = width;
    p.height = height;
    p.yStride = yStride;
    p.uvStride = uvStride;
    p.seed = seed;
    p.outStruct = outStruct;
    return p;
}

// Writes value1, value2 and the length as 16-bit numbers, low byte first whatever the host's
// order, then the text at offset 6 without a closing null. The text must fit in what udBytes has
// left. udLength tells the bytes really present, while the length field and udByteCount may claim
// otherwise: "abc" with lengthField 200 has udLength 9 but 200, 0 in bytes 4 and 5.
void SetUserData(FakePicture &picture, uint16_t value1, uint16_t value2, const std::string &text, int32_t lengthField,
                 int32_t byteCount) {
    const uint16_t length = static_cast<uint16_t>(lengthField >= 0 ? lengthField : static_cast<int32_t>(text.size()));
    uint8_t *b = picture.udBytes;
    b[0] = static_cast<uint8_t>(value1);
    b[1] = static_cast<uint8_t>(value1 >> 8);
    b[2] = static_cast<uint8_t>(value2);
    b[3] = static_cast<uint8_t>(value2 >> 8);
    b[4] = static_cast<uint8_t>(length);
    b[5] = static_cast<uint8_t>(length >> 8);
    std::memcpy(b + 6, text.data(), text.size());
    picture.userData = 1;
    picture.udLength = static_cast<uint32_t>(6 + text.size());
    picture.udByteCount = byteCount >= 0 ? static_cast<uint32_t>(byteCount) : picture.udLength;
}

// The expected picture without stride padding: the full first plane, then planes 1 and 2 at half
// width and height. For 352 x 288 that is 101376 + 2 * 25344 = 152064 bytes. Odd sizes round down
// in the halved planes.
std::vector<uint8_t> PackedPicture(uint32_t width, uint32_t height, uint32_t seed) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(width) * height * 3 / 2);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) out.push_back(fakectl_pixel(seed, 0, x, y));
    for (int plane = 1; plane <= 2; ++plane)
        for (uint32_t y = 0; y < height / 2; ++y)
            for (uint32_t x = 0; x < width / 2; ++x) out.push_back(fakectl_pixel(seed, plane, x, y));
    return out;
}

std::string LibrarySearchPathEntry(const std::string &dir) {
#if defined(_WIN32)
    const char *path = std::getenv("PATH");
    // PATH also leads to other DLLs a child may need, so dir goes in front of the old value
    // instead of replacing it. The semicolon is left out when there is no old value, to avoid an
    // empty entry.
    return std::string("PATH=") + dir + (path != nullptr && path[0] != '\0' ? ";" + std::string(path) : "");
#else
    return "LD_LIBRARY_PATH=" + dir;
#endif
}

const char *LibrarySearchPathVariable() {
#if defined(_WIN32)
    return "PATH";
#else
    return "LD_LIBRARY_PATH";
#endif
}

#if defined(_WIN32)
int RunProgram(const std::string &path, const std::vector<std::string> &environment) {
    // The child inherits this process's environment: set the entries for the
    // time of the run, then put the previous values back.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const std::string &e : environment) {
        const std::string name = e.substr(0, e.find('='));
        const char *old = std::getenv(name.c_str());
        saved.emplace_back(name, old != nullptr ? old : "");
        // Each entry must hold an equals sign; without one this substr starts past the end and
        // throws.
        SetVariable(name, e.substr(name.size() + 1));
    }
    const std::string program = HostPath(path);
    const intptr_t status = _spawnl(_P_WAIT, program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    // Going backwards matters when a name comes twice: its first saved value, the original one, is
    // put back last. A variable that was not set was saved as "", which removes it again.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) SetVariable(it->first, it->second);
    return status < 0 ? -1 : static_cast<int>(status);
}
#else
int RunProgram(const std::string &path, const std::vector<std::string> &environment) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // putenv keeps the pointer it is given, so each entry needs a copy of its own. The change
        // is made in the child only, so the parent has nothing to restore.
        for (const std::string &e : environment) putenv(strdup(e.c_str()));
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stream buffers
        // inherited from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal gives 128 plus its number, as shells do: an abort, signal 6, gives
    // 134. That keeps a crash apart from the -1 of a failed fork or wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

}  // namespace kestrova::test
