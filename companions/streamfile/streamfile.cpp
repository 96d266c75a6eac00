// Kestrova stream files: packets, the writer and the reader that resyncs
// after damage.

#include "streamfile.h"

#include "media/le.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#else
#  include <unistd.h>
#endif

namespace kestrova::streamfile {

using media::Get16;
using media::Get32;
using media::Put16;
using media::Put32;

namespace {

// Packets become byte records with a length field and are read back from a buffer that holds a
// moving part of the file. The writer puts a file header down and appends encoded packets. The
// reader works in absolute file offsets: Have loads bytes until a range is covered, At looks at
// them, and DropBefore lets go of what has been passed. Read tries PacketAt at the current offset;
// when that fails, Resync looks for the next believable packet and the bytes between are reported
// as damage. Both classes need a successful Open first, and a follow callback must be set before
// the reader's Open to take part in it.
constexpr char kMagic[8] = {'K', 'E', 'S', 'T', 'R', 'O', 'V', 'A'};
constexpr uint32_t kMaxDimension = 16384;

// p must have a whole sync word readable behind it, so callers go through Have first.
bool IsSync(const uint8_t *p) { return std::memcmp(p, kSyncWord, sizeof kSyncWord) == 0; }

// The size of a regular file; 0 for a pipe or a device.
uint64_t RegularSize(std::FILE *f) {
#ifdef _WIN32
    struct _stat64 st;
    return _fstat64(_fileno(f), &st) == 0 && (st.st_mode & _S_IFREG) ? uint64_t(st.st_size) : 0;
#else
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
#endif
}

// RegularSize cannot answer this, since an empty regular file gives 0 as well.
bool IsRegular(std::FILE *f) {
#ifdef _WIN32
    struct _stat64 st;
    return _fstat64(_fileno(f), &st) == 0 && (st.st_mode & _S_IFREG);
#else
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

// The first n bytes of the file that `path` names now (f is that file as it
// was opened); false when fewer can be read.
bool ReadStart(const std::string &path, std::FILE *f, uint8_t *bytes, size_t n) {
#ifdef _WIN32
    // Opening by name lets Overwritten notice a file put in place of f by its bytes, which matters
    // here because NamesAnother cannot tell.
    FilePtr now(std::fopen(path.c_str(), "rb"));
    (void)f;
    return now && std::fread(bytes, 1, n, now.get()) == n;
#else
    (void)path;
    // pread leaves the file position alone, so the next fread in Have goes on where the last one
    // stopped.
    return pread(fileno(f), bytes, n, 0) == ssize_t(n);
#endif
}

// True when `path` now names another file than f (renamed over it); a path
// that names nothing is not another file: the writer may still be writing.
bool NamesAnother(const std::string &path, std::FILE *f) {
#ifdef _WIN32
    (void)path;
    (void)f;
    return false;  // no inode numbers to compare
#else
    struct stat now, open;
    // Inode numbers are unique within one file system, so the device has to be compared too.
    return stat(path.c_str(), &now) == 0 && fstat(fileno(f), &open) == 0 &&
           (now.st_dev != open.st_dev || now.st_ino != open.st_ino);
#endif
}

}  // namespace

// Checks everything before touching out, so a refused packet leaves out as it was. With 1000 video
// bytes and 2 audio frames of 160, the length field gets 32 + 1000 + 320 = 1352: header, then
// video, then the audio frames back to back.
bool EncodePacket(const Packet &p, Bytes &out, std::string &error) {
    // The frame count is stored in 16 bits.
    if (p.audio.size() > 0xFFFF) {
        error = "more than 65535 audio frames in one packet";
        return false;
    }
    for (const Bytes &f : p.audio) {
        // The header has one size field for the frames, and DecodePacket cuts them apart by it.
        if (f.size() != p.audioFrameSize) {
            error = "audio frames of one packet differ in size";
            return false;
        }
    }
    // Summed in 64 bits so that the limit is checked before the total is narrowed to its 32-bit
    // field.
    const uint64_t total =
        kPacketHeaderBytes + uint64_t{p.video.size()} + uint64_t{p.audio.size()} * uint64_t{p.audioFrameSize};
    if (total > kMaxPacketBytes) {
        error = "packet of " + std::to_string(total) + " bytes exceeds " + std::to_string(kMaxPacketBytes);
        return false;
    }
    // Zeroing the header first gives the bytes that no field covers a fixed value.
    out.assign(kPacketHeaderBytes, 0);
    std::memcpy(&out[0], kSyncWord, sizeof kSyncWord);
    Put32(&out[4], static_cast<uint32_t>(total));
    Put32(&out[16], p.timestamp);
    Put32(&out[20], static_cast<uint32_t>(p.video.size()));
    Put16(&out[24], static_cast<uint16_t>(p.audio.size()));
    Put16(&out[26], p.audioFrameSize);
    out[28] = p.audioCoder;
    out.reserve(static_cast<size_t>(total));
    out.insert(out.end(), p.video.begin(), p.video.end());
    for (const Bytes &f : p.audio) out.insert(out.end(), f.begin(), f.end());
    return true;
}

// Accepts a buffer that is exactly one packet and changes p after the last check has passed. The
// sync word is not looked at here; PacketAt does that, because version 1 has none.
bool DecodePacket(const uint8_t *d, size_t n, Packet &p, std::string &error) {
    if (n < kPacketHeaderBytes) {
        error = "packet shorter than its 32-byte header";
        return false;
    }
    // Read as signed, a length with its top bit set turns negative and fails the first comparison.
    const auto declared = static_cast<int32_t>(Get32(d + 4));
    if (declared < static_cast<int32_t>(kPacketHeaderBytes) || static_cast<uint32_t>(declared) > kMaxPacketBytes ||
        static_cast<size_t>(declared) != n) {
        error = "packet length field " + std::to_string(declared) + " does not match the packet's " +
                std::to_string(n) + " bytes";
        return false;
    }
    const uint32_t vlen = Get32(d + 20);
    const uint16_t count = Get16(d + 24);
    const uint16_t size = Get16(d + 26);
    const size_t rest = n - kPacketHeaderBytes;
    // The first test keeps rest - vlen from wrapping below zero. For a packet of 1352 bytes, rest
    // is 1320, and a vlen of 1000 leaves 320, which 2 frames of 160 fill exactly.
    if (vlen > rest || size_t{count} * size != rest - vlen) {
        error = "packet's video length " + std::to_string(vlen) + " and " + std::to_string(count) +
                " audio frames of " + std::to_string(size) + " bytes do not fill its " + std::to_string(rest) +
                " payload bytes";
        return false;
    }
    p.timestamp = Get32(d + 16);
    p.video.assign(d + kPacketHeaderBytes, d + kPacketHeaderBytes + vlen);
    p.audioFrameSize = size;
    p.audioCoder = d[28];
    p.audio.clear();
    const uint8_t *a = d + kPacketHeaderBytes + vlen;
    // A size of 0 passes the check above with any count and gives that many empty frames.
    for (uint16_t i = 0; i < count; ++i) p.audio.emplace_back(a + size_t{i} * size, a + (size_t{i} + 1) * size);
    return true;
}

bool Writer::Open(const std::string &path, const FileInfo &info, std::string &error, bool flushEach) {
    path_ = path;
    flushEach_ = flushEach;
    file_ = OpenPath(path, "wb", owned_);
    if (!file_) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    uint8_t h[kFileHeaderBytes] = {};
    std::memcpy(h, kMagic, sizeof kMagic);
    Put32(h + 8, kFileVersion);
    Put32(h + 12, info.width);
    Put32(h + 16, info.height);
    Put32(h + 20, info.fpsNum);
    Put32(h + 24, info.fpsDen);
    // Without flushEach a full disk may go unnoticed here and show up in a later Write or in
    // Close.
    if (std::fwrite(h, 1, sizeof h, file_) != sizeof h || (flushEach_ && std::fflush(file_) != 0)) {
        error = path + ": write failed";
        return false;
    }
    bytes_ = sizeof h;
    return true;
}

// Once the reading end of a pipe has gone, one call reports it and later calls drop their packets
// and return true.
bool Writer::Write(const Packet &p, std::string &error) {
    if (gone_) return true;
    Bytes raw;
    if (!EncodePacket(p, raw, error)) return false;
    if (std::fwrite(raw.data(), 1, raw.size(), file_) != raw.size() || (flushEach_ && std::fflush(file_) != 0)) {
        gone_ = errno == EPIPE;
        error = path_ + (gone_ ? ": the reader went away" : ": write failed");
        return false;
    }
    // Counts the file header and the packets written whole.
    bytes_ += raw.size();
    return true;
}

// A file that owned_ holds is closed; one it does not hold is flushed and left open for its owner.
// A second call finds neither and succeeds.
bool Writer::Close(std::string &error) {
    std::FILE *f = owned_.release();
    const bool failed = f ? std::fclose(f) != 0 : file_ && std::fflush(file_) != 0;
    file_ = nullptr;
    // A vanished reader was already reported by Write, so the failing flush or close that follows
    // from it is not an error again.
    if (failed && !gone_) {
        error = path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Reader::Open(const std::string &path, std::string &error) {
    path_ = path;
    // Following, a file that is not there yet is waited for, as tail -F does.
    while (!(file_ = OpenPath(path, "rb", owned_))) {
        // Waiting helps only against a missing file; a refused permission, for instance, fails at
        // once.
        if (!follow_ || errno != ENOENT) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        if (!follow_()) {
            error = path + ": stopped before the file appeared";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    size_ = RegularSize(file_);
    regular_ = IsRegular(file_);
    // When following, Have also waits for a header that is still being written, and stopped_ tells
    // giving up on that from a foreign file.
    if (!Have(0, kFileHeaderBytes) || std::memcmp(At(0), kMagic, sizeof kMagic) != 0) {
        error = path + (stopped_ ? ": stopped before the file's header was written"
                                 : ": not a Kestrova stream file (no KESTROVA header)");
        return false;
    }
    const uint8_t *h = At(0);
    version_ = Get32(h + 8);
    if (version_ != 1 && version_ != 2) {
        error = path + ": unsupported stream file version " + std::to_string(version_);
        return false;
    }
    info_.width = Get32(h + 12);
    info_.height = Get32(h + 16);
    info_.fpsNum = Get32(h + 20);
    info_.fpsDen = Get32(h + 24);
    if (info_.width > kMaxDimension || info_.height > kMaxDimension || info_.fpsNum == 0 || info_.fpsDen == 0) {
        error = path + ": bad picture size or frame rate in the file header";
        return false;
    }
    offset_ = kFileHeaderBytes;
    return true;
}

// Have calls this after each read while following, before the new bytes are relied on. If 5000
// bytes have been read and the file now has 200, it cannot be the same recording.
bool Reader::Overwritten() {
    if (RegularSize(file_) < DataEnd()) {
        replaced_ = "became shorter while it was followed (cut, or a new recording started under the same name)";
        return true;
    }
    // A file written anew from its start (a copy, a new recording) that
    // has already grown past what was read: its first bytes differ.
    if (start_.size() < kStartBytes && base_ == 0)
        start_.assign(buffer_.begin(), buffer_.begin() + ptrdiff_t(std::min(buffer_.size(), kStartBytes)));
    Bytes now(start_.size());
    if (!start_.empty() && (!ReadStart(path_, file_, now.data(), now.size()) || now != start_)) {
        replaced_ = "was overwritten from its start while it was followed (a new recording under the same name)";
        return true;
    }
    return false;
}

// Makes the bytes from at to at + n available, reading or waiting as needed. The buffer may move,
// so a pointer from At is stale after a call.
bool Reader::Have(uint64_t at, size_t n) {
    constexpr size_t kChunk = 1 << 16;
    while (DataEnd() < at + n) {
        // Both flags stay set, so a reader that has ended or been stopped does not touch the file
        // again.
        if (ended_ || stopped_) return false;
        // A pipe is read no further than asked, so that each packet goes
        // on as soon as it is whole instead of when a block has filled.
        const size_t want = regular_ ? kChunk : std::min<size_t>(kChunk, size_t(at + n - DataEnd()));
        const size_t old = buffer_.size();
        buffer_.resize(old + want);
        const size_t got = std::fread(buffer_.data() + old, 1, want, file_);
        buffer_.resize(old + got);
        if (follow_ && !std::ferror(file_) && Overwritten()) {
            buffer_.resize(old);  // what was just read is the other file's
            ended_ = true;
            return false;
        }
        if (got > 0) continue;
        if (follow_ && !std::ferror(file_)) {
            if (NamesAnother(path_, file_)) {  // all of the old file is read
                replaced_ = "was replaced by another file under its name while it was followed";
                ended_ = true;
                return false;
            }
            if (!follow_()) {
                stopped_ = true;
                return false;
            }
            // The end-of-file mark sticks to the stream; left set, later reads could return
            // nothing although the file has grown.
            std::clearerr(file_);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // A read error ends up here too; PacketAt asks ferror to tell it from a plain end.
        ended_ = true;
        return false;
    }
    return true;
}

// at must not lie before base_ or beyond the buffered data. Offsets stay valid because base_ moves
// by as much as is erased.
void Reader::DropBefore(uint64_t at) {
    constexpr uint64_t kKeep = 1 << 20;  // moving the rest costs little once this much has gone by
    if (at - base_ < kKeep) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(at - base_));
    base_ = at;
}

// refused_ is set when the packet was there in full but DecodePacket rejected its inner lengths,
// as opposed to a bad header or missing bytes.
bool Reader::PacketAt(uint64_t at, Bytes &raw, Packet &p, std::string &why) {
    refused_ = false;
    if (!Have(at, kPacketHeaderBytes)) {
        why = std::ferror(file_) ? std::string("read failed: ") + std::strerror(errno)
                                 : "the file ends inside a packet header (cut short)";
        return false;
    }
    if (version_ >= 2 && !IsSync(At(at))) {
        why = "no sync word";
        return false;
    }
    const auto declared = static_cast<int32_t>(Get32(At(at) + 4));
    // Checked before the Have below, so that a garbage length cannot make the reader load or wait
    // for a huge range.
    if (declared < static_cast<int32_t>(kPacketHeaderBytes) || static_cast<uint32_t>(declared) > kMaxPacketBytes) {
        why = "bad packet length " + std::to_string(declared);
        return false;
    }
    if (!Have(at, size_t(declared))) {
        why = std::ferror(file_)
                  ? std::string("read failed: ") + std::strerror(errno)
                  : "the file ends inside the packet (cut short, or a wrong length " + std::to_string(declared) + ")";
        return false;
    }
    raw.assign(At(at), At(at) + declared);
    refused_ = !DecodePacket(raw.data(), raw.size(), p, why);
    return !refused_;
}

// Returns the offset of the next acceptable packet, or the end of the data. It never goes back, so
// what lies before at may be dropped on the way.
uint64_t Reader::Resync(uint64_t from) {
    Bytes raw;
    Packet p;
    std::string why;
    if (version_ < 2) {  // no sync words: the rest is skipped
        for (uint64_t at = from; Have(at, 1); at = DataEnd()) DropBefore(at);
        return std::max(from, DataEnd());
    }
    for (uint64_t at = from; Have(at, sizeof kSyncWord); ++at) {
        DropBefore(at);
        // The next byte that may start a sync word, within what is buffered.
        const uint8_t *first = At(at),
                      *k = static_cast<const uint8_t *>(std::memchr(first, kSyncWord[0], size_t(DataEnd() - at)));
        if (k == nullptr) {
            // The loop's ++at then lands on DataEnd, the first byte not yet searched.
            at = DataEnd() - 1;
            continue;
        }
        at += uint64_t(k - first);
        // Have may have moved the buffer, so the position is looked up anew instead of through k.
        // A miss at 107 resumes at 108.
        if (!Have(at, sizeof kSyncWord) || !IsSync(At(at))) continue;
        // A candidate counts when it is a whole packet that the end of the
        // data or another sync word follows.
        if (PacketAt(at, raw, p, why)) {
            const uint64_t end = at + raw.size();
            // Payload bytes can look like a sync word by chance; a candidate at 500 of 1352 bytes
            // is believed if the data ends at 1852 or another sync word stands there.
            if (!Have(end, 1) || (Have(end, sizeof kSyncWord) && IsSync(At(end)))) return at;
        }
    }
    return std::max(from, DataEnd());
}

Reader::Result Reader::Read(Bytes &raw, Packet &p, Damage &damage) {
    if (!Have(offset_, 1)) return Result::End;
    std::string why;
    if (PacketAt(offset_, raw, p, why)) {
        offset_ += raw.size();
        DropBefore(offset_);
        return Result::Packet;
    }
    if (stopped_) return Result::End;  // following stopped inside a packet not yet whole
    // Saved before Resync, whose own PacketAt calls overwrite refused_.
    damage.refused = refused_;
    // Starting one byte on guarantees progress, so a damage report covers at least 1 byte.
    const uint64_t next = Resync(offset_ + 1);
    damage.offset = offset_;
    damage.bytes = next - offset_;
    damage.what = why;
    // Resync may have dropped the bytes at the old offset, so reading must go on from next. The
    // packet found there is decoded again by the next Read.
    offset_ = next;
    return Result::Damage;
}

}  // namespace kestrova::streamfile
