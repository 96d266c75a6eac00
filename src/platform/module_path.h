// Where this module's own file lies.
#ifndef KESTROVA_PLATFORM_MODULE_PATH_H
#define KESTROVA_PLATFORM_MODULE_PATH_H

#include <cstddef>

namespace kestrova::platform {

// The directory separator that ends a module's directory in a path.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Writes the full path of the module that contains this code (or, when
// library is given, of that loaded library) into buffer, cut to size - 1
// bytes and NUL-terminated. False when the system does not know it.
bool ModulePath(void *library, char *buffer, std::size_t size);

}  // namespace kestrova::platform

#endif
