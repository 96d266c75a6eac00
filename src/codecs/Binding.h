// Looking up a function slot of a loaded companion library.
#ifndef KESTROVA_CODECS_BINDING_H
#define KESTROVA_CODECS_BINDING_H

#include <cstdint>

#include "platform/dynlib.h"

namespace kestrova {

template <class Function>
void BindSlot(platform::LibraryHandle library, const char *name, Function &slot) {
    slot = reinterpret_cast<Function>(platform::FindSymbol(library, name));
}

// Unloads a binding's library: 0 and an empty handle on success; -1 when
// nothing is loaded or the system refused (the handle is then kept).
inline int32_t UnloadBinding(platform::LibraryHandle &library) {
    if (library == nullptr || !platform::UnloadLibrary(library)) return -1;
    library = nullptr;
    return 0;
}

}  // namespace kestrova

#endif
