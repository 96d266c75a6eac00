// The one opener of the files that the tools name.

#include "media/file.h"

#include <cstring>
#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#endif

namespace kestrova::media {

namespace {

void SetBinary(std::FILE *f) {
#ifdef _WIN32
    _setmode(_fileno(f), _O_BINARY);
#else
    (void)f;
#endif
}

}  // namespace

std::FILE *OpenPath(const std::string &path, const char *mode, FilePtr &owned) {
    if (path != "-") {
        owned.reset(std::fopen(path.c_str(), mode));
        return owned.get();
    }
    std::FILE *const f = std::strchr(mode, 'w') != nullptr ? stdout : stdin;
    SetBinary(f);
    return f;
}

}  // namespace kestrova::media
