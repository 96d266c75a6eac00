// An owner for a C stdio file: closed when it goes, unless released first.
#ifndef KESTROVA_MEDIA_FILE_H
#define KESTROVA_MEDIA_FILE_H

#include <cstdio>
#include <memory>

namespace kestrova::media {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace kestrova::media

#endif
