#include "platform/dynlib.h"

#include <dlfcn.h>

namespace kestrova::platform {

LibraryHandle LoadLibraryFile(const char *nameOrPath) {
    if (nameOrPath == nullptr || nameOrPath[0] == '\0') return nullptr;
    // Local binding keeps the companions' symbols out of the global scope:
    // several libraries export the same names.
    return dlopen(nameOrPath, RTLD_NOW | RTLD_LOCAL);
}

void *FindSymbol(LibraryHandle library, const char *name) {
    if (library == nullptr || name == nullptr) return nullptr;
    return dlsym(library, name);
}

bool UnloadLibrary(LibraryHandle library) { return library != nullptr && dlclose(library) == 0; }

}  // namespace kestrova::platform
