// Started by the loading tests with a folder of stand-ins first on the
// library search path (LD_LIBRARY_PATH; PATH on Windows): the module, alone
// in its own folder, must find them by plain name through the system's
// search order and log nothing. Exit status 0 when it does; what went wrong
// on standard error otherwise.
//
// On Linux, with KESTROVA_PROBE_CWD set, the probe first changes into that
// folder (which an empty entry of LD_LIBRARY_PATH names), and with
// KESTROVA_PROBE_PRELOAD set it loads the companions of that folder by full
// path before Initial: those, not the ones of the search path, must be the
// ones the module binds.
#if !defined(_WIN32)
#  include <dlfcn.h>
#  include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "module_env.h"

using namespace kestrova::test;

namespace {

// The paths of every load of lib.
std::vector<std::string> LoadedPaths(const std::string &lib) {
    std::vector<std::string> paths;
    for (const FakeCall &c : Calls())
        if (std::string(c.fn) == "load" && lib == c.lib) paths.push_back(c.path);
    return paths;
}

}  // namespace

int main() {
    const char *searchPath = std::getenv(LibrarySearchPathVariable());
    if (searchPath == nullptr) {
        std::fprintf(stderr, "%s is not set\n", LibrarySearchPathVariable());
        return 2;
    }
    // The folder of the stand-ins is the first entry.
#if defined(_WIN32)
    const char listSeparator[] = ";";
#else
    const char listSeparator[] = ":";
#endif
    std::string searchDir(searchPath, std::strcspn(searchPath, listSeparator));
    const char *cwd = nullptr;
#if !defined(_WIN32)
    cwd = std::getenv("KESTROVA_PROBE_CWD");
    if (cwd != nullptr && chdir(cwd) != 0) {
        std::fprintf(stderr, "cannot change into %s\n", cwd);
        return 2;
    }
    // Where the companions must come from then: the current folder, as the
    // search path's empty entry names it.
    if (cwd != nullptr) searchDir = cwd;
#endif
    Layout layout;
    layout.companions = {};
    ModuleEnv env(layout);
#if !defined(_WIN32)
    // After the environment's set-up, which forgets the calls noted so far.
    if (const char *preload = std::getenv("KESTROVA_PROBE_PRELOAD")) {
        for (const char *lib : {"Tonivale", "Lumacorde_mx"}) {
            const std::string path = std::string(preload) + "/" + LibFile(lib);
            if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
                std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
                return 2;
            }
        }
        searchDir = preload;
    }
#endif
    int failures = 0;
    if (env.api().Initial == nullptr || env.api().Initial() != 0) {
        std::fprintf(stderr, "Initial failed: %s\n", env.error().c_str());
        return 1;
    }
    for (const char *lib : {"Tonivale", "Lumacorde_mx"}) {
        const std::vector<std::string> paths = LoadedPaths(lib);
        if (paths.empty()) {
            std::fprintf(stderr, "%s not loaded\n", lib);
            ++failures;
        }
        for (std::string path : paths) {
            // Found through an empty entry, a file is named from the current folder.
            if (cwd != nullptr && path.find('/') == std::string::npos) path = std::string(cwd) + "/" + path;
            if (path.rfind(searchDir, 0) != 0) {
                std::fprintf(stderr, "%s loaded from '%s', not from '%s'\n", lib, path.c_str(), searchDir.c_str());
                ++failures;
            }
        }
    }
    int32_t handle = -1;
    const int32_t size[2] = {352, 288};
    if (env.api().Create(&handle, size) != 0) {
        std::fprintf(stderr, "Create failed: %s", env.Log().c_str());
        ++failures;
    }
    if (!env.Log().empty()) {
        std::fprintf(stderr, "a load by plain name logged:\n%s", env.Log().c_str());
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
