#include "platform/dynlib.h"

#include <windows.h>

namespace kestrova::platform {

LibraryHandle LoadLibraryFile(const char *nameOrPath) {
    if (nameOrPath == nullptr || nameOrPath[0] == '\0') return nullptr;
    return reinterpret_cast<LibraryHandle>(LoadLibraryA(nameOrPath));
}

void *FindSymbol(LibraryHandle library, const char *name) {
    if (library == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

bool UnloadLibrary(LibraryHandle library) {
    return library != nullptr && FreeLibrary(static_cast<HMODULE>(library)) != 0;
}

}  // namespace kestrova::platform
