// Loading a companion library by plain name, else from this module's directory.
#ifndef KESTROVA_SHARE_COMMONFUN_H
#define KESTROVA_SHARE_COMMONFUN_H

#include "platform/dynlib.h"

namespace kestrova {

// moduleName is this module's file name; libraryFile the companion's. With
// module given, the directory is that module's; without, the directory of
// the module loaded under moduleName (Windows) or of the module that
// contains this code (elsewhere), found by the first occurrence of
// moduleName in its path (case-insensitive). Returns nullptr, without any
// load attempt, when no such module is loaded or moduleName does not occur
// in that path.
platform::LibraryHandle LoadLibraryBesideModule(const char *moduleName, const char *libraryFile,
                                                platform::LibraryHandle module);

}  // namespace kestrova

#endif
