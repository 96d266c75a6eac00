// Started by the loading tests with a folder of stand-ins first on the
// library search path (LD_LIBRARY_PATH; PATH on Windows): the module, alone
// in its own folder, must find them by plain name through the system's
// search order and log nothing. Exit status 0 when it does; what went wrong
// on standard error otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module_env.h"

using namespace kestrova::test;

namespace {

std::string LoadedPath(const std::string &lib) {
    for (const FakeCall &c : Calls())
        if (std::string(c.fn) == "load" && lib == c.lib) return c.path;
    return "";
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
    const std::string searchDir(searchPath, std::strcspn(searchPath, listSeparator));
    Layout layout;
    layout.companions = {};
    ModuleEnv env(layout);
    int failures = 0;
    if (env.api().Initial == nullptr || env.api().Initial() != 0) {
        std::fprintf(stderr, "Initial failed: %s\n", env.error().c_str());
        return 1;
    }
    for (const char *lib : {"Tonivale", "Lumacorde_mx"}) {
        const std::string path = LoadedPath(lib);
        if (path.rfind(searchDir, 0) != 0) {
            std::fprintf(stderr, "%s loaded from '%s', not from the search path\n", lib, path.c_str());
            ++failures;
        }
    }
    if (!env.Log().empty()) {
        std::fprintf(stderr, "a load by plain name logged:\n%s", env.Log().c_str());
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
