#include "platform/module_path.h"

#include <cstring>
#include <windows.h>

namespace kestrova::platform {

namespace {

// Enough UTF-16 units for the caller's buffer (each unit is at least one byte
// of UTF-8, so a longer path is cut anyway), and room for their UTF-8.
constexpr DWORD kWideUnits = 1024;
constexpr int kUtf8Bytes = 3 * static_cast<int>(kWideUnits);

}  // namespace

// The path comes from the wide-character call and goes out in UTF-8, so that
// a folder name outside the ANSI code page (C:\Камера\, C:\相机\) survives;
// LoadLibraryFile turns a full path back into UTF-16. The plain ASCII of the
// file names is the same in both.
bool ModulePath(void *library, const char *moduleName, char *buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return false;
    HMODULE module = static_cast<HMODULE>(library);
    if (module == nullptr) {
        // The module loaded under that file name. Without one the answer is
        // no path at all: GetModuleFileNameW would name the program instead.
        if (moduleName == nullptr) return false;
        module = GetModuleHandleA(moduleName);
        if (module == nullptr) return false;
    }
    wchar_t wide[kWideUnits];
    const DWORD capacity = size < kWideUnits ? static_cast<DWORD>(size) : kWideUnits;
    const DWORD length = GetModuleFileNameW(module, wide, capacity);
    if (length == 0) return false;
    // (A path longer than the capacity comes back cut to it, and older
    // systems leave it unterminated: only length units are read.)
    char utf8[kUtf8Bytes];
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length < capacity ? length : capacity),
                                          utf8, kUtf8Bytes, nullptr, nullptr);
    if (bytes <= 0) return false;
    // A path longer than the buffer comes back cut, as the narrow call cuts
    // it (the caller then finds no room for the companion's name), but on a
    // character boundary: back off over continuation bytes (10xxxxxx) to the
    // start of the character that no longer fits.
    std::size_t kept = static_cast<std::size_t>(bytes);
    if (kept > size - 1) {
        kept = size - 1;
        while (kept > 0 && (static_cast<unsigned char>(utf8[kept]) & 0xC0) == 0x80) --kept;
    }
    std::memcpy(buffer, utf8, kept);
    buffer[kept] = '\0';
    return true;
}

}  // namespace kestrova::platform
