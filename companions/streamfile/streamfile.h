// Kestrova stream files: the packets that a client hands to Decode, stored
// back to back behind a file header. The layout is described in
// docs/stream-file.md.
#ifndef KESTROVA_STREAMFILE_H
#define KESTROVA_STREAMFILE_H

#include "annexb.h"
#include "media/file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::streamfile {

constexpr size_t kFileHeaderBytes = 32;
constexpr size_t kPacketHeaderBytes = 32;
constexpr uint32_t kMaxPacketBytes = 0x1FFFFF;  // the module refuses 0x200000 and more
constexpr uint32_t kFileVersion = 2;            // written; versions 1 and 2 are read
// Version 2 puts these four bytes into every packet's first reserved header
// bytes, which the module does not read, so that a reader can find the next
// packet after damage.
constexpr uint8_t kSyncWord[4] = {'K', 'P', 'K', 'T'};

struct FileInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fpsNum = 25;
    uint32_t fpsDen = 1;
};

// The fields of a packet that the tools use.
struct Packet {
    uint32_t timestamp = 0;
    Bytes video;                  // H.264 bytes of one access unit
    uint16_t audioFrameSize = 0;  // bytes of each audio frame
    uint8_t audioCoder = 0;
    std::vector<Bytes> audio;  // audio frames, each audioFrameSize bytes
};

using media::FilePtr;
using media::OpenPath;

// Serialises a packet: the 32-byte frame header (with the sync word), the
// video, the audio frames. Returns false (with a message) when it cannot be
// expressed as a packet.
bool EncodePacket(const Packet &p, Bytes &out, std::string &error);

// Checks a packet's bytes and decodes its fields; false with a message when
// they are not a well-formed packet. The sync word is not checked here.
bool DecodePacket(const uint8_t *data, size_t n, Packet &p, std::string &error);

class Writer {
public:
    // false with a message when the file cannot be created; "-" is standard
    // output. With `flushEach`, every packet is handed to the system as soon
    // as it is written, for a reader that follows the file as it grows.
    bool Open(const std::string &path, const FileInfo &info, std::string &error, bool flushEach = false);
    bool Write(const Packet &p, std::string &error);
    bool Close(std::string &error);
    uint64_t Written() const { return bytes_; }
    // The last write failed because the reader of a pipe went away (EPIPE);
    // what follows is dropped without failing.
    bool ReaderGone() const { return gone_; }

private:
    bool gone_ = false;
    FilePtr owned_;
    std::FILE *file_ = nullptr;
    std::string path_;
    bool flushEach_ = false;
    uint64_t bytes_ = 0;
};

// A stretch of a stream file that holds no well-formed packet.
struct Damage {
    uint64_t offset = 0;   // file offset of its first byte
    uint64_t bytes = 0;    // its length: up to the next good packet or the end of the file
    std::string what;      // why the packet at `offset` was not taken
    bool refused = false;  // a whole packet with its header, whose fields do not add up
};

// Reads a stream file front to back, from a file or a pipe: it never seeks,
// and keeps in memory only the packet at hand and what a resync looks ahead.
class Reader {
public:
    enum class Result { Packet, Damage, End };

    // "-" reads standard input. A pipe is read packet by packet, as the
    // bytes come.
    bool Open(const std::string &path, std::string &error);
    // Follows a file that is still being written (as tail -F), when called
    // before Open: Open waits for the file to appear and for its header,
    // and at the end of the data reading waits for more, as long as
    // `keepWaiting` says so. When it says no, reading ends there; a packet
    // that is not yet whole is left unread and is not counted as damage.
    void Follow(std::function<bool()> keepWaiting) { follow_ = std::move(keepWaiting); }
    // Following ended because the file is no longer the one that was read:
    // it became shorter, was written anew from its start, or another file
    // was renamed over it (once the old one is read to its end). What
    // happened ("became shorter while it was followed (...)"), or empty.
    const std::string &Replaced() const { return replaced_; }
    const FileInfo &Info() const { return info_; }
    uint32_t Version() const { return version_; }
    // The size of a regular file when it was opened; 0 for a pipe.
    uint64_t FileSize() const { return size_; }
    uint64_t Offset() const { return offset_; }  // where the next packet is looked for

    // Packet: the next packet's bytes, as they are to be given to the
    // module, and its fields. Damage: the bytes from the current offset do
    // not make a packet; reading goes on after the damaged stretch (a
    // version 2 file at the next sync word that starts a well-formed packet
    // which the end of the data or another sync word follows; a version 1
    // file, which has no sync words, ends there); a read error counts as
    // damage too. End: nothing more.
    Result Read(Bytes &raw, Packet &p, Damage &damage);

private:
    // True once the bytes [at, at + n) are in the buffer, reading on as
    // needed; false when the input ends (or following stops) first.
    bool Have(uint64_t at, size_t n);
    // Following: the file became shorter than what was read, or its first
    // bytes are no longer those that were read (replaced_ says which).
    bool Overwritten();
    const uint8_t *At(uint64_t at) const { return buffer_.data() + (at - base_); }
    uint64_t DataEnd() const { return base_ + buffer_.size(); }
    // Lets go of the bytes before `at`.
    void DropBefore(uint64_t at);
    // The packet at `at` when it is whole and well formed; else why not.
    bool PacketAt(uint64_t at, Bytes &raw, Packet &p, std::string &why);
    // The offset of the next packet after `from`, or the end of the data.
    uint64_t Resync(uint64_t from);

    FilePtr owned_;
    std::FILE *file_ = nullptr;
    Bytes buffer_;                             // the input's bytes from offset base_ on
    uint64_t base_ = 0;                        // file offset of buffer_[0]
    static constexpr size_t kStartBytes = 64;  // the file header and the first packet's header
    bool ended_ = false, stopped_ = false, regular_ = false;
    std::string replaced_;
    Bytes start_;  // the file's first bytes as they were read, up to kStartBytes
    std::function<bool()> follow_;
    FileInfo info_;
    uint32_t version_ = 0;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
    bool refused_ = false;  // the latest PacketAt failed only in its fields
    std::string path_;
};

}  // namespace kestrova::streamfile

#endif
