#include "wav.h"

#include "media/wav.h"
#include "stop.h"

namespace kestrova::tools {

Status PcmWriter::Open(const std::string &path) {
    path_ = path;
    if (Status s = file_.Open(path, "wb"); !s.Ok()) return s;
    const size_t n = path.size();
    wav_ = path == "-" || (n >= 4 && path.compare(n - 4, 4, ".wav") == 0);
    return {};
}

void PcmWriter::SetFormat(uint32_t rate, uint32_t channels) {
    rate_ = rate;
    channels_ = channels;
}

Status PcmWriter::Header(uint64_t dataBytes) {
    uint8_t h[media::kWavHeaderBytes];
    if (!media::WavHeader(rate_, channels_, dataBytes, h))
        return Status::Failed(path_ + ": too much audio for a WAV file");
    if (std::fwrite(h, 1, sizeof h, file_.Get()) != sizeof h && !(gone_ = ReaderGone()))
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
    if (std::fwrite(p, 1, n, file_.Get()) != n && !(gone_ = ReaderGone()))
        return Status::Failed(path_ + ": write failed");
    return {};
}

Status PcmWriter::Close() {
    if (!file_) return {};
    if (wav_ && !gone_) {
        // A pipe keeps the open-ended sizes of the header already sent.
        const bool rewrite = headerWritten_ && std::fseek(file_.Get(), 0, SEEK_SET) == 0;
        if (!headerWritten_ || rewrite)
            if (Status s = Header(bytes_); !s.Ok()) return s;
    }
    const bool failed = !file_.Close().Ok();
    if (failed && !gone_ && !ReaderGone()) return Status::Failed(path_ + ": write failed");
    return {};
}

}  // namespace kestrova::tools
