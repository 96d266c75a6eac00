/*
 * Finds a module's path through the dynamic linker, by handle or by an address in this code, and
 * copies it out through one truncating helper.
 */
#include "platform/module_path.h"

#include <cstring>
#include <dlfcn.h>
#include <link.h>

namespace kestrova::platform {

namespace {

// Any address inside this module identifies it to dladdr.
void ThisModuleMarker() {}

bool CopyCut(const char *path, char *buffer, std::size_t size) {
    // Size 0 is refused here because size - 1 below would wrap around.
    if (path == nullptr || path[0] == '\0' || size == 0) return false;
    const std::size_t length = std::strlen(path);
    // With size 8, a 10-character path keeps 7 characters and buffer[7] takes the NUL.
    const std::size_t n = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, path, n);
    buffer[n] = '\0';
    return true;
}

}  // namespace

bool ModulePath(void *library, [[maybe_unused]] const char *moduleName, char *buffer, std::size_t size) {
    if (buffer == nullptr) return false;
    if (library != nullptr) {
        link_map *map = nullptr;
        if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
        return CopyCut(map->l_name, buffer, size);
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&ThisModuleMarker), &info) == 0) return false;
    return CopyCut(info.dli_fname, buffer, size);
}

}  // namespace kestrova::platform
