#include "platform/module_path.h"

#include <windows.h>

namespace kestrova::platform {

bool ModulePath(void *library, const char *moduleName, char *buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return false;
    HMODULE module = static_cast<HMODULE>(library);
    if (module == nullptr) {
        // The module loaded under that file name. Without one the answer is
        // no path at all: GetModuleFileNameA would name the program instead.
        if (moduleName == nullptr) return false;
        module = GetModuleHandleA(moduleName);
        if (module == nullptr) return false;
    }
    const DWORD capacity = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    const DWORD length = GetModuleFileNameA(module, buffer, capacity);
    if (length == 0) return false;
    // A path longer than the buffer comes back cut, and older systems leave
    // it unterminated.
    buffer[length < capacity ? length : capacity - 1] = '\0';
    return true;
}

}  // namespace kestrova::platform
