// y4m.h -- the YUV4MPEG2 stream header and frames, 8-bit 4:2:0 only.
#ifndef KESTROVA_TOOLS_Y4M_H
#define KESTROVA_TOOLS_Y4M_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace y4m {

struct StreamHeader {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<std::string> tags;  // every parameter after the signature, as read
};

// Reads and checks the header line; on failure `error` says why.
bool ReadStreamHeader(std::FILE *in, StreamHeader *header, std::string *error);
// A header line for progressive 4:2:0 frames of width x height at fpsNum/fpsDen frames a second, with
// H.264's chroma siting (C420mpeg2, as ffmpeg writes it).
std::string WriteHeader(int32_t width, int32_t height, uint32_t fpsNum, uint32_t fpsDen);
// The same header marked progressive (the I tag replaced by, or given, "Ip").
std::string ProgressiveHeader(const StreamHeader &header);

// Bytes of one frame: luma, then U and V of ceil(width/2) x ceil(height/2).
size_t FrameBytes(const StreamHeader &header);
int32_t ChromaWidth(const StreamHeader &header);

enum class ReadResult { Frame, End, Error };
// Reads one frame's header line into `frameLine` (without its newline) and its planes into `planes`.
ReadResult ReadFrame(std::FILE *in, size_t frameBytes, std::string *frameLine, uint8_t *planes, std::string *error);

}  // namespace y4m

#endif
