// Every stand-in notes its own load (with its file's path) and unload.
#ifndef KESTROVA_TESTS_FAKE_LIB_NOTES_H
#define KESTROVA_TESTS_FAKE_LIB_NOTES_H

#include <dlfcn.h>

#include "fakectl.h"

namespace {
void Marker() {}
const char *OwnPath() {
    Dl_info info{};
    return dladdr(reinterpret_cast<void *>(&Marker), &info) != 0 ? info.dli_fname : "";
}
__attribute__((constructor)) void NoteLoad() { fakectl_note_load(FAKE_LIB_NAME, OwnPath()); }
__attribute__((destructor)) void NoteUnload() { fakectl_note_unload(FAKE_LIB_NAME); }
}  // namespace

#endif
