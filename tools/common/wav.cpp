#include "wav.h"

#include "le.h"

#include <cerrno>
#include <cstring>

namespace kestrova::tools {

bool ReadWavData(const std::vector<uint8_t> &f, std::vector<uint8_t> &data, uint32_t &blockAlign, std::string &error) {
    error.clear();
    if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) != 0 || std::memcmp(f.data() + 8, "WAVE", 4) != 0)
        return false;
    blockAlign = 0;
    size_t pos = 12;
    while (pos + 8 <= f.size()) {
        const uint32_t size = Get32(&f[pos + 4]);
        const size_t body = pos + 8;
        if (size > f.size() - body) {
            error = "WAV chunk runs past the end of the file";
            return false;
        }
        if (std::memcmp(&f[pos], "fmt ", 4) == 0 && size >= 14) blockAlign = Get16(&f[body + 12]);
        if (std::memcmp(&f[pos], "data", 4) == 0) {
            data.assign(f.begin() + static_cast<ptrdiff_t>(body), f.begin() + static_cast<ptrdiff_t>(body + size));
            return true;
        }
        pos = body + size + (size & 1);
    }
    error = "WAV file without a data chunk";
    return false;
}

Status PcmWriter::Open(const std::string &path) {
    path_ = path;
    file_.reset(std::fopen(path.c_str(), "wb"));
    if (!file_) return Status::Failed(path + ": " + std::strerror(errno));
    const size_t n = path.size();
    wav_ = n >= 4 && path.compare(n - 4, 4, ".wav") == 0;
    if (wav_) {
        const uint8_t header[44] = {};
        if (std::fwrite(header, 1, sizeof header, file_.get()) != sizeof header)
            return Status::Failed(path + ": write failed");
    }
    return {};
}

void PcmWriter::SetFormat(uint32_t rate, uint32_t channels) {
    rate_ = rate;
    channels_ = channels;
}

Status PcmWriter::Write(const uint8_t *p, size_t n) {
    bytes_ += n;
    if (file_ && n > 0 && std::fwrite(p, 1, n, file_.get()) != n) return Status::Failed(path_ + ": write failed");
    return {};
}

Status PcmWriter::Close() {
    if (!file_) return {};
    if (wav_) {
        if (bytes_ > 0xFFFFFFFFull - 36) return Status::Failed(path_ + ": too much audio for a WAV file");
        const uint32_t data = static_cast<uint32_t>(bytes_);
        // RIFF header, a 16-byte "fmt " chunk (PCM, 16 bits), the "data" chunk.
        uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16};
        Put32(h + 4, 36 + data);
        Put16(h + 20, 1);  // PCM
        Put16(h + 22, static_cast<uint16_t>(channels_));
        Put32(h + 24, rate_);
        Put32(h + 28, rate_ * channels_ * 2);
        Put16(h + 32, static_cast<uint16_t>(channels_ * 2));
        Put16(h + 34, 16);  // bits per sample
        std::memcpy(h + 36, "data", 4);
        Put32(h + 40, data);
        if (std::fseek(file_.get(), 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, file_.get()) != sizeof h)
            return Status::Failed(path_ + ": cannot write the WAV header (not a regular file?)");
    }
    if (std::fclose(file_.release()) != 0) return Status::Failed(path_ + ": write failed");
    return {};
}

}  // namespace kestrova::tools
