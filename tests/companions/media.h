// Test streams made at test time by Debian's ffmpeg and x264, and the
// reference decodings of the ffmpeg command line.
#ifndef KESTROVA_TESTS_MEDIA_H
#define KESTROVA_TESTS_MEDIA_H

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace kestrova::test {

using Bytes = std::vector<uint8_t>;

// True when the program is on PATH.
bool HaveProgram(const std::string &name);
// True when ffmpeg and x264 are both available; tests skip otherwise.
bool HaveMediaTools();

// A temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }
    const std::filesystem::path &Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs a shell command; true when it exits with 0. Output goes to the
// test's log only on failure.
bool Shell(const std::string &command);

Bytes ReadFile(const std::filesystem::path &path);
void WriteFile(const std::filesystem::path &path, const Bytes &data);

// The decoded pictures of an H.264 stream as ffmpeg decodes it: packed
// yuv420p frames of width x height, back to back.
Bytes FfmpegDecodeVideo(const std::filesystem::path &stream, const std::filesystem::path &work);

// For each picture in display order, its number in decoding order, as
// ffprobe reports it (empty on failure).
std::vector<int> FfprobeDecodeOrder(const std::filesystem::path &stream, const std::filesystem::path &work);

// The data chunk of a WAV file (empty when there is none).
Bytes WavData(const Bytes &wav);

// ADTS frames of an AAC stream, each as its bytes.
std::vector<Bytes> SplitAdts(const Bytes &stream);

// Splits bytes into frames of size bytes (a shorter tail is dropped).
std::vector<Bytes> SplitFixed(const Bytes &data, size_t size);

// H.264 test streams, made by x264 (directly or through ffmpeg) from
// ffmpeg's test sources.
struct VideoStream {
    const char *name;
    int width, height;
    bool interlaced;
    const char *command;  // shell command; {out} is the output path
};
extern const VideoStream kCavlcStream;       // 176x144 baseline (CAVLC), 12 frames
extern const VideoStream kCabacStream;       // 320x240 high (CABAC), B-pyramid, 2 GOPs, 20 frames
extern const VideoStream kInterlacedStream;  // 704x576 MBAFF top field first, B-frames, 8 frames

// Makes the stream in dir; returns its path, or an empty path on failure.
std::filesystem::path MakeVideo(const VideoStream &s, const std::filesystem::path &dir);

// Encoded audio test streams: how ffmpeg makes them from one of its test
// sources, how it decodes them back, and how they split into frames.
struct AudioStream {
    const char *name;
    int32_t coder;            // Tonivale codec id
    const char *encode;       // ffmpeg output options for the encoded file
    const char *file;         // its name; a .wav file gives its data chunk
    const char *decodeInput;  // ffmpeg input options to read it back
    size_t frameBytes;        // 0: ADTS frames
    const char *source;       // ffmpeg lavfi source
};
extern const std::vector<AudioStream> kAudioStreams;
void PrintTo(const AudioStream &s, std::ostream *os);
// The stream of kAudioStreams with that name (it must exist).
const AudioStream &FindAudioStream(const std::string &name);

// Encodes the stream in dir: its frames, and ffmpeg's decoding of exactly
// those frames as 16-bit PCM. false on failure.
bool MakeAudio(const AudioStream &s, const std::filesystem::path &dir, std::vector<Bytes> &frames, Bytes &reference);

}  // namespace kestrova::test

#endif
