// The files a tool reads and writes, opened the same way by every tool:
// "-" is standard input for an input and standard output for an output
// (binary on Windows), any other name is a file of that name.
#ifndef KESTROVA_TOOLS_FILES_H
#define KESTROVA_TOOLS_FILES_H

#include "media/file.h"
#include "status.h"

#include <cstdio>
#include <string>

namespace kestrova::tools {

// One open file: closed (a file) or flushed (a standard stream) by Close or
// when it goes.
class ToolFile {
public:
    ToolFile() = default;
    ToolFile(const ToolFile &) = delete;
    ToolFile &operator=(const ToolFile &) = delete;
    ~ToolFile() { Close(); }

    // For reading ("rb") or writing ("w", "wb"); Failed naming the path and
    // the system's reason when it cannot be opened.
    Status Open(const std::string &path, const char *mode);
    std::FILE *Get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    const std::string &Path() const { return path_; }
    // Failed when what was written could not all be handed to the system.
    Status Close();

private:
    media::FilePtr owned_;
    std::FILE *file_ = nullptr;
    std::string path_;
    bool writes_ = false;
};

}  // namespace kestrova::tools

#endif
