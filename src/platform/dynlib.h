// Loading shared libraries and looking up their symbols.
#ifndef KESTROVA_PLATFORM_DYNLIB_H
#define KESTROVA_PLATFORM_DYNLIB_H

namespace kestrova::platform {

using LibraryHandle = void *;

// Loads a library by bare file name (the system's search order) or by path;
// nullptr on failure.
LibraryHandle LoadLibraryFile(const char *nameOrPath);

// The address exported under name, or nullptr.
void *FindSymbol(LibraryHandle library, const char *name);

// True when the system unloaded the library.
bool UnloadLibrary(LibraryHandle library);

}  // namespace kestrova::platform

#endif
