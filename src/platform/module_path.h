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

// Whether the file system ignores the case of names: then a path may be
// handed to the system in lower case.
#if defined(_WIN32)
inline constexpr bool kCaseInsensitivePaths = true;
#else
inline constexpr bool kCaseInsensitivePaths = false;
#endif

// Writes the full path of a module into buffer, cut to size - 1 bytes and
// NUL-terminated: of library when it is given; otherwise, on Windows, of the
// module loaded under the file name moduleName, elsewhere of the module that
// contains this code. False when the system does not know it.
bool ModulePath(void *library, const char *moduleName, char *buffer, std::size_t size);

}  // namespace kestrova::platform

#endif
