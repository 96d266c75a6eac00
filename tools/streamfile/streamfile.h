// Kestrova stream files and the H.264 Annex B handling that kestrova-pack and
// kestrova-decode share. The file layout is described in docs/stream-file.md.
#ifndef KESTROVA_STREAMFILE_H
#define KESTROVA_STREAMFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::streamfile {

using Bytes = std::vector<uint8_t>;

// ---- H.264 Annex B ----

// Splits an Annex B byte stream into access units, each with its start
// codes. An access unit starts at an access unit delimiter, SPS, PPS, SEI or
// NAL types 14..18 that follow a slice, or at a slice whose first_mb_in_slice
// is 0 that follows a slice.
std::vector<Bytes> SplitAccessUnits(const uint8_t *data, size_t n);

// The picture size that the first sequence parameter set in an Annex B
// stream declares (frame size, after cropping). false when there is none or
// it cannot be read.
bool FindPictureSize(const uint8_t *data, size_t n, uint32_t &width, uint32_t &height);

// An SEI NAL unit (with a 4-byte start code) holding one "user data
// unregistered" message: uuid, then payload.
Bytes MakeUserDataSei(const uint8_t (&uuid)[16], const Bytes &payload);

// Inserts a NAL unit (with its start code) before the first slice of an
// access unit, or at its end when it has none.
void InsertBeforeFirstSlice(Bytes &au, const Bytes &nal);

// The block of a Kestrova user-data record: value1, value2 (16 bits each),
// the text length (16 bits), the text; little-endian.
Bytes MakeUserDataBlock(uint16_t value1, uint16_t value2, const std::string &text);

// The UUID that kestrova-pack puts in front of its user-data blocks.
extern const uint8_t kUserDataUuid[16];

// ---- stream files ----

constexpr size_t kFileHeaderBytes = 32;
constexpr size_t kPacketHeaderBytes = 32;
constexpr uint32_t kMaxPacketBytes = 0x1FFFFF;  // the module refuses 0x200000 and more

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
    std::vector<Bytes> audio;     // audio frames, each audioFrameSize bytes
};

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Serialises a packet: the 32-byte frame header, the video, the audio frames.
// Returns false (with a message) when it cannot be expressed as a packet.
bool EncodePacket(const Packet &p, Bytes &out, std::string &error);

class Writer {
public:
    // false with a message when the file cannot be created.
    bool Open(const std::string &path, const FileInfo &info, std::string &error);
    bool Write(const Packet &p, std::string &error);
    bool Close(std::string &error);

private:
    FilePtr file_;
    std::string path_;
};

class Reader {
public:
    bool Open(const std::string &path, std::string &error);
    const FileInfo &Info() const { return info_; }
    // The next packet's bytes, as they are to be given to the module, and
    // the packet decoded. false at the end (error empty) or on a malformed
    // packet (error set).
    bool Next(Bytes &raw, Packet &p, std::string &error);
    uint64_t Index() const { return index_; }

private:
    FilePtr file_;
    FileInfo info_;
    uint64_t index_ = 0;
    std::string path_;
};

// Checks a packet's bytes and decodes its fields; false with a message when
// they are not a well-formed packet.
bool DecodePacket(const uint8_t *data, size_t n, Packet &p, std::string &error);

}  // namespace kestrova::streamfile

#endif
