// WAV files: writing 16-bit PCM (reading: media/wav.h).
#ifndef KESTROVA_TOOLS_WAV_H
#define KESTROVA_TOOLS_WAV_H

#include "files.h"
#include "status.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::tools {

// 16-bit PCM to a WAV file (its sizes written at Close; "-" is standard
// output, whose header says "as long as it goes on") or, for any other
// name that does not end in .wav, raw.
class PcmWriter {
public:
    Status Open(const std::string &path);
    void SetFormat(uint32_t rate, uint32_t channels);
    Status Write(const uint8_t *p, size_t n);
    Status Close();
    uint64_t Bytes() const { return bytes_; }

private:
    Status Header(uint64_t dataBytes);

    std::string path_;
    ToolFile file_;
    bool wav_ = false, headerWritten_ = false, gone_ = false;  // gone_: the reader of a pipe went away
    uint64_t bytes_ = 0;
    uint32_t rate_ = 8000, channels_ = 1;
};

}  // namespace kestrova::tools

#endif
