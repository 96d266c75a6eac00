// WAV files: reading the data chunk of one, writing 16-bit PCM.
#ifndef KESTROVA_TOOLS_WAV_H
#define KESTROVA_TOOLS_WAV_H

#include "status.h"
#include "streamfile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::tools {

// The data chunk and block size of a WAV file. false with error empty when
// it is not a WAV file, with a message when it is a broken one.
bool ReadWavData(const std::vector<uint8_t> &file, std::vector<uint8_t> &data, uint32_t &blockAlign,
                 std::string &error);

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
    streamfile::FilePtr owned_;
    std::FILE *file_ = nullptr;
    bool wav_ = false, headerWritten_ = false, gone_ = false;  // gone_: the reader of a pipe went away
    uint64_t bytes_ = 0;
    uint32_t rate_ = 8000, channels_ = 1;
};

}  // namespace kestrova::tools

#endif
