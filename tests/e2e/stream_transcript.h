// A stream file decoded through the module as a client decodes it, written
// down call by call, so that two builds of the module (Linux and Windows)
// can be compared byte for byte.
#ifndef KESTROVA_TESTS_STREAM_TRANSCRIPT_H
#define KESTROVA_TESTS_STREAM_TRANSCRIPT_H

#include "media.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::test {

// Streams that kestrova-pack packs from a test video and, optionally, a test
// audio stream (kAudioStreams' name) with a --user-data argument.
struct PackedStream {
    const char *name;
    const VideoStream *video;
    const char *audio;     // nullptr: none
    const char *userData;  // kestrova-pack's N:V1:V2:TEXT, or nullptr
};
extern const std::vector<PackedStream> kPackedStreams;
void PrintTo(const PackedStream &s, std::ostream *os);

// Initial, Create for the file's picture size, one Decode per packet, the
// drain until it gives no picture, Release, Cleanup. One record per Decode
// call: its result, the picture's size, width, height, timestamp and bytes
// when it gave one, the audio, the user text and values. false with a
// message when the file cannot be read or the module refuses to start.
bool TranscribeStreamFile(const std::filesystem::path &file, std::vector<Bytes> &records, std::string &error);

// A record made readable for a failure message.
std::string DescribeRecord(const Bytes &record);

}  // namespace kestrova::test

#endif
