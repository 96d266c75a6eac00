// The files that the tools and the stream-file library open: an owner for a
// C stdio file, and the one opener that gives "-" its meaning.
#ifndef KESTROVA_MEDIA_FILE_H
#define KESTROVA_MEDIA_FILE_H

#include <cstdio>
#include <memory>
#include <string>

namespace kestrova::media {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The file a tool names: "-" is standard output for a mode that writes, else
// standard input (either switched to binary on Windows), and any other path
// is opened with mode into owned. Null when that fails (errno says why).
std::FILE *OpenPath(const std::string &path, const char *mode, FilePtr &owned);

}  // namespace kestrova::media

#endif
