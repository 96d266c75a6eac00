// The exit statuses that every Kestrova tool uses, and the result that its
// steps hand back to main.
#ifndef KESTROVA_TOOLS_STATUS_H
#define KESTROVA_TOOLS_STATUS_H

#include <string>
#include <utility>

namespace kestrova::tools {

enum ExitCode : int {
    kExitOk = 0,       // done
    kExitUsage = 1,    // the command line is wrong
    kExitFailed = 2,   // unreadable or unusable input, a failed write, the module could not start
    kExitDamaged = 3,  // done, but damaged input was skipped
};

// Ok, or an exit status with the one-line message that explains it.
class Status {
public:
    Status() = default;
    static Status Fail(int code, std::string message) { return Status(code, std::move(message)); }
    static Status Usage(std::string message) { return Status(kExitUsage, std::move(message)); }
    static Status Failed(std::string message) { return Status(kExitFailed, std::move(message)); }
    bool Ok() const { return code_ == kExitOk; }
    int Code() const { return code_; }
    const std::string &Message() const { return message_; }

private:
    Status(int code, std::string message) : code_(code), message_(std::move(message)) {}
    int code_ = kExitOk;
    std::string message_;
};

}  // namespace kestrova::tools

#endif
