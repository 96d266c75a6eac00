// --frame-log: one line per picture handed out, as CSV or (by the name's
// .json) as a JSON array of objects.
#ifndef KESTROVA_DECODE_FRAMELOG_H
#define KESTROVA_DECODE_FRAMELOG_H

#include "files.h"
#include "status.h"
#include "streamfile.h"

#include <cstdint>
#include <string>

namespace kestrova::decode {

using tools::Status;

struct FrameEntry {
    uint64_t index;      // the picture's number in the outputs
    uint64_t packet;     // the packet whose Decode call handed it out (the last one for the drain)
    uint32_t timestamp;  // the module's (milliseconds + 1; 0: none)
    const char *kind;    // "frame", "field pair" or "drained"
    uint32_t width, rows, bytes;
    bool afterDamage;  // a damaged stretch or refused packet came since the picture before
    std::string text;  // the user data that came with it
    uint32_t value1, value2;
};

class FrameLog {
public:
    Status Open(const std::string &path);
    Status Add(const FrameEntry &e);
    Status Close();

private:
    std::string path_;
    tools::ToolFile file_;
    bool json_ = false, first_ = true;
};

}  // namespace kestrova::decode

#endif
