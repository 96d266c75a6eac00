/*
 * Opens a path or standard stream and closes it according to ownership: owned files are closed,
 * borrowed output streams only flushed.
 */
#include "files.h"

#include <cerrno>
#include <cstring>

namespace kestrova::tools {

Status ToolFile::Open(const std::string &path, const char *mode) {
    Close();
    path_ = path;
    writes_ = std::strchr(mode, 'w') != nullptr;
    file_ = media::OpenPath(path, mode, owned_);
    if (file_ == nullptr) return Status::Failed(path + ": " + std::strerror(errno));
    return {};
}

Status ToolFile::Close() {
    std::FILE *const f = file_;
    // Cleared first, so a second Close, such as the destructor's, does nothing.
    file_ = nullptr;
    if (f == nullptr) return {};
    const int r = owned_ ? std::fclose(owned_.release()) : writes_ ? std::fflush(f) : 0;
    return r != 0 ? Status::Failed(path_ + ": write failed") : Status{};
}

}  // namespace kestrova::tools
