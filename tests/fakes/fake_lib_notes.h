// Every stand-in notes its own load (with its file's path) and unload.
#ifndef KESTROVA_TESTS_FAKE_LIB_NOTES_H
#define KESTROVA_TESTS_FAKE_LIB_NOTES_H

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include "fakectl.h"

namespace {
// Only the address of Marker matters: it lies inside this library, so the loader can trace it back
// to the file that was loaded.
void Marker() {}
const char *OwnPath() {
#if defined(_WIN32)
    static char path[MAX_PATH + 1];
    HMODULE self = nullptr;
    // Leaving the reference count alone matters: an extra reference would keep the library loaded,
    // and its unload would not be noted.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&Marker), &self))
        return "";
    const DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    path[n < MAX_PATH ? n : MAX_PATH] = '\0';
    return path;
#else
    Dl_info info{};
    return dladdr(reinterpret_cast<void *>(&Marker), &info) != 0 ? info.dli_fname : "";
#endif
}
__attribute__((constructor)) void NoteLoad() { fakectl_note_load(FAKE_LIB_NAME, OwnPath()); }
__attribute__((destructor)) void NoteUnload() { fakectl_note_unload(FAKE_LIB_NAME); }
}  // namespace

#endif
