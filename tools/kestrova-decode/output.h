// kestrova-decode's video outputs: one interface for every format, and the
// table of muxers that -f or the name of -o chooses from (as dav1d's
// tools/output does).
#ifndef KESTROVA_DECODE_OUTPUT_H
#define KESTROVA_DECODE_OUTPUT_H

#include "status.h"
#include "streamfile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::decode {

using tools::Status;
namespace sf = streamfile;

// Where the written pictures (and, for a container, the sound) go. Nothing
// is written before Start.
class Output {
public:
    virtual ~Output() = default;
    // Pictures of width x rows from now on, and sound at `rate` with
    // `channels` (rate 0: none) for a muxer that carries sound.
    virtual Status Start(uint32_t width, uint32_t rows, uint32_t rate, uint32_t channels) = 0;
    // A picture of the size given to Start, `ms` milliseconds after the first.
    virtual Status Picture(const uint8_t *bytes, size_t size, int64_t ms) = 0;
    // Sound that follows on from the sound before it.
    virtual Status Sound(const uint8_t *pcm, size_t bytes) = 0;
    // Writes what is still due and closes the file, whole.
    virtual Status Close() = 0;
    // Pictures whose time was not after the picture before, each put 1 ms
    // after it instead.
    virtual uint64_t Squeezed() const { return 0; }
};

// What every muxer is opened with.
struct OutputSettings {
    std::string path;  // "-": standard output
    sf::FileInfo info;
    bool lossless = false;  // FFV1 instead of rawvideo, for a container
};

struct Muxer {
    const char *name;           // what -f names
    const char *extensions[2];  // what the name of -o may end in (null: no more)
    bool container;             // pictures and sound in one file: its header names the sound's format
    // Opens path for writing, or only keeps it until Start.
    Status (*open)(const Muxer &muxer, const OutputSettings &settings, std::unique_ptr<Output> &out);
};

// The muxer that `format` names, else the one that the name of `path`
// says (standard output: YUV4MPEG2); null for neither.
const Muxer *FindMuxer(const std::string &format, const std::string &path);

// The muxers' names, for -f, and as one text: "matroska|nut|y4m|raw".
std::vector<std::string> MuxerNames();
std::string MuxerNameList();

}  // namespace kestrova::decode

#endif
