// y4m.cpp -- reading and writing YUV4MPEG2 streams.
#include "y4m.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace y4m {
namespace {

constexpr char kSignature[] = "YUV4MPEG2";
// Bounds the memory that input without newlines can take.
constexpr size_t kMaxLine = 4096;
// These tags differ in where the chroma samples sit, not in the layout of the planes, so they are
// read alike.
constexpr const char *kChromaTags[] = {"C420", "C420jpeg", "C420mpeg2", "C420paldv"};

// One line up to its newline. False at end of input before any byte; `complete` false when cut short.
bool ReadLine(std::FILE *in, std::string *line, bool *complete) {
    line->clear();
    *complete = false;
    for (int c; (c = std::fgetc(in)) != EOF;) {
        if (c == '\n') {
            *complete = true;
            return true;
        }
        // An overlong line returns with `complete` false and the byte just read is lost, so the
        // stream cannot be read on from here; both callers treat it as an error.
        if (line->size() >= kMaxLine) return true;
        line->push_back(char(c));
    }
    // Input that ends in the middle of a line still returns true, which lets ReadFrame tell a cut
    // header from a regular end.
    return !line->empty();
}

// Takes plain digits only, no sign or space. Nine digits at most keep the value within int32_t, as
// 999999999 is below 2147483647. `value` is left as it was on failure.
bool ParseDimension(const std::string &digits, int32_t *value) {
    if (digits.empty() || digits.size() > 9) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    *value = int32_t(std::strtol(digits.c_str(), nullptr, 10));
    return true;
}

}  // namespace

bool ReadStreamHeader(std::FILE *in, StreamHeader *header, std::string *error) {
    std::string line;
    bool complete = false;
    if (!ReadLine(in, &line, &complete) || !complete) {
        *error = "input is not a YUV4MPEG2 stream (no complete header line)";
        return false;
    }
    // The signature must be the whole first word, so "YUV4MPEG2X" is refused.
    if (line.compare(0, std::strlen(kSignature), kSignature) != 0 ||
        (line.size() > std::strlen(kSignature) && line[std::strlen(kSignature)] != ' ')) {
        *error = "input is not a YUV4MPEG2 stream";
        return false;
    }
    bool haveWidth = false, haveHeight = false;
    size_t pos = std::strlen(kSignature);
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        // After the last tag find returns npos, which min turns into the end of the line.
        const size_t end = std::min(line.find(' ', pos), line.size());
        // Reached only when spaces end the line; it also guarantees that tag[0] below exists.
        if (end == pos) break;
        const std::string tag = line.substr(pos, end - pos);
        pos = end;
        // When W or H is repeated the last one decides, also on whether it is valid.
        if (tag[0] == 'W') haveWidth = ParseDimension(tag.substr(1), &header->width);
        if (tag[0] == 'H') haveHeight = ParseDimension(tag.substr(1), &header->height);
        if (tag[0] == 'C') {
            // The whole tag must match, so "C420p10" is refused. A header without a C tag passes,
            // since the format's default is 4:2:0.
            bool known = false;
            for (const char *c : kChromaTags) known = known || tag == c;
            if (!known) {
                *error = "unsupported chroma format '" + tag.substr(1) + "' (only 8-bit 4:2:0 is read)";
                return false;
            }
        }
        header->tags.push_back(tag);
    }
    if (!haveWidth || !haveHeight) {
        *error = "stream header lacks a valid W or H";
        return false;
    }
    return true;
}

// Keeps the tags in their order and changes only the interlacing: "W720 H576 It" becomes "W720
// H576 Ip".
std::string ProgressiveHeader(const StreamHeader &header) {
    std::string out = kSignature;
    bool interlaceTag = false;
    for (const std::string &tag : header.tags) {
        if (tag[0] == 'I') {
            out += " Ip";
            interlaceTag = true;
        } else {
            out += " " + tag;
        }
    }
    if (!interlaceTag) out += " Ip";
    return out + "\n";
}

std::string WriteHeader(int32_t width, int32_t height, uint32_t fpsNum, uint32_t fpsDen) {
    return std::string(kSignature) + " W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
           std::to_string(fpsNum) + ":" + std::to_string(fpsDen) + " Ip A1:1 C420mpeg2\n";
}

int32_t ChromaWidth(const StreamHeader &header) { return (header.width + 1) / 2; }

// Chroma rounds up in both directions: 5x3 has 15 luma bytes and two planes of 3x2, 27 bytes in
// all.
size_t FrameBytes(const StreamHeader &header) {
    const size_t chroma = size_t(ChromaWidth(header)) * size_t((header.height + 1) / 2);
    return size_t(header.width) * size_t(header.height) + 2 * chroma;
}

// `planes` must have room for frameBytes. End is returned only when the input stops before the
// first byte of a frame header; a stop any later is an Error.
ReadResult ReadFrame(std::FILE *in, size_t frameBytes, std::string *frameLine, uint8_t *planes, std::string *error) {
    bool complete = false;
    if (!ReadLine(in, frameLine, &complete)) return ReadResult::End;
    if (!complete || frameLine->compare(0, 5, "FRAME") != 0 || (frameLine->size() > 5 && (*frameLine)[5] != ' ')) {
        *error = complete ? "expected a FRAME header" : "input ends inside a FRAME header";
        return ReadResult::Error;
    }
    if (std::fread(planes, 1, frameBytes, in) != frameBytes) {
        *error = "input ends inside a frame (truncated)";
        return ReadResult::Error;
    }
    return ReadResult::Frame;
}

}  // namespace y4m
