#include "platform/dynlib.h"

#include <windows.h>

namespace kestrova::platform {

namespace {

// A drive-letter path ("c:\..." or "c:/...") or a UNC one ("\\server\...").
bool IsFullPath(const char *path) {
    const bool drive = ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) && path[1] == ':' &&
                       (path[2] == '\\' || path[2] == '/');
    const bool unc = (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
    return drive || unc;
}

// Loads a full path given in UTF-8 (as ModulePath gives the module's own)
// through the wide-character call; a path that is not UTF-8, or longer than
// any the module builds, goes to the ANSI call as it is.
HMODULE LoadFullPath(const char *path) {
    constexpr int kWideUnits = 1024;
    wchar_t wide[kWideUnits];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, kWideUnits) > 0) {
        return LoadLibraryExW(wide, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

LibraryHandle LoadLibraryFile(const char *nameOrPath) {
    if (nameOrPath == nullptr || nameOrPath[0] == '\0') return nullptr;
    // A library loaded by its full path looks for its own imports in its own
    // folder first (a companion beside the module finds FFmpeg's DLLs there,
    // wherever the program lies). Plain names keep the system's search order;
    // the flag is not defined for relative paths.
    if (IsFullPath(nameOrPath)) {
        return reinterpret_cast<LibraryHandle>(LoadFullPath(nameOrPath));
    }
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
