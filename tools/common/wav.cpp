#include "wav.h"

#include "le.h"
#include "stop.h"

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
    if (path == "-") {
        file_ = stdout;
    } else {
        owned_.reset(std::fopen(path.c_str(), "wb"));
        file_ = owned_.get();
    }
    if (!file_) return Status::Failed(path + ": " + std::strerror(errno));
    const size_t n = path.size();
    wav_ = path == "-" || (n >= 4 && path.compare(n - 4, 4, ".wav") == 0);
    return {};
}

void PcmWriter::SetFormat(uint32_t rate, uint32_t channels) {
    rate_ = rate;
    channels_ = channels;
}

Status PcmWriter::Header(uint64_t dataBytes) {
    constexpr uint64_t kOpenEnded = 0xFFFFFFFFu;
    if (dataBytes != kOpenEnded && dataBytes > kOpenEnded - 36)
        return Status::Failed(path_ + ": too much audio for a WAV file");
    const uint32_t data = static_cast<uint32_t>(dataBytes);
    // RIFF header, a 16-byte "fmt " chunk (PCM, 16 bits), the "data" chunk.
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16};
    Put32(h + 4, dataBytes == kOpenEnded ? data : 36 + data);
    Put16(h + 20, 1);  // PCM
    Put16(h + 22, static_cast<uint16_t>(channels_));
    Put32(h + 24, rate_);
    Put32(h + 28, rate_ * channels_ * 2);
    Put16(h + 32, static_cast<uint16_t>(channels_ * 2));
    Put16(h + 34, 16);  // bits per sample
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, data);
    if (std::fwrite(h, 1, sizeof h, file_) != sizeof h && !(gone_ = ReaderGone()))
        return Status::Failed(path_ + ": write failed");
    headerWritten_ = true;
    return {};
}

Status PcmWriter::Write(const uint8_t *p, size_t n) {
    if (!file_ || n == 0 || gone_) return {};
    // The header goes first with the format known by now; its sizes say
    // "as long as it goes on" until Close knows them.
    if (wav_ && !headerWritten_)
        if (Status s = Header(0xFFFFFFFFu); !s.Ok()) return s;
    bytes_ += n;
    if (std::fwrite(p, 1, n, file_) != n && !(gone_ = ReaderGone())) return Status::Failed(path_ + ": write failed");
    return {};
}

Status PcmWriter::Close() {
    if (!file_) return {};
    if (wav_ && !gone_) {
        // A pipe keeps the open-ended sizes of the header already sent.
        const bool rewrite = headerWritten_ && std::fseek(file_, 0, SEEK_SET) == 0;
        if (!headerWritten_ || rewrite)
            if (Status s = Header(bytes_); !s.Ok()) return s;
    }
    std::FILE *owned = owned_.release();
    const bool failed = owned ? std::fclose(owned) != 0 : std::fflush(file_) != 0;
    file_ = nullptr;
    if (failed && !gone_ && !ReaderGone()) return Status::Failed(path_ + ": write failed");
    return {};
}

}  // namespace kestrova::tools
