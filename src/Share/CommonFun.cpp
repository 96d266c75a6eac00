#include "Share/CommonFun.h"

#include <cstring>

#include "LogMessages.h"
#include "platform/module_path.h"

namespace kestrova {

namespace {

constexpr std::size_t kPathBufferSize = 260;
constexpr std::size_t kLongestPath = 259;  // with its terminator

// Lower case by the C locale's rule, independent of the process's locale.
void CopyLowerCase(char *to, const char *from, std::size_t size) {
    std::size_t i = 0;
    for (; i + 1 < size && from[i] != '\0'; ++i) {
        const char c = from[i];
        to[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    to[i] = '\0';
}

}  // namespace

platform::LibraryHandle LoadLibraryBesideModule(const char *moduleName, const char *libraryFile,
                                                platform::LibraryHandle module) {
    if (moduleName == nullptr || libraryFile == nullptr) return nullptr;

    char path[kPathBufferSize] = {};
    char lowerPath[kPathBufferSize] = {};
    char lowerName[kPathBufferSize] = {};
    if (!platform::ModulePath(module, moduleName, path, kPathBufferSize)) return nullptr;
    CopyLowerCase(lowerPath, path, kPathBufferSize);
    CopyLowerCase(lowerName, moduleName, kPathBufferSize);

    std::size_t insertAt = 0;
    if (module != nullptr) {
        const char *separator = std::strrchr(lowerPath, platform::kPathSeparator);
        if (separator == nullptr) return nullptr;
        insertAt = static_cast<std::size_t>(separator - lowerPath) + 1;
    } else {
        const char *found = std::strstr(lowerPath, lowerName);
        if (found == nullptr) return nullptr;
        insertAt = static_cast<std::size_t>(found - lowerPath);
    }

    // Where names ignore case, the lower-case path is the one handed to the
    // system; elsewhere the lower-case copy only finds the insertion point and
    // the directory keeps its own case.
    char *const target = platform::kCaseInsensitivePaths ? lowerPath : path;
    const std::size_t fileLength = std::strlen(libraryFile);
    const bool pathFits = insertAt + fileLength + 1 <= kLongestPath;
    if (pathFits) {
        std::memset(target + insertAt, 0, kPathBufferSize - insertAt);
        std::memcpy(target + insertAt, libraryFile, fileLength);
    }

    if (platform::LibraryHandle byName = platform::LoadLibraryFile(libraryFile)) return byName;

    LogLocated(logmsg::kReloadBesideModule, libraryFile);
    if (!pathFits) return nullptr;
    return platform::LoadLibraryFile(target);
}

}  // namespace kestrova
