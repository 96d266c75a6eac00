// Test streams made by Debian's ffmpeg and x264, and the reference
// decodings of the ffmpeg command line.
//
// On Linux the streams are made at test time (media_tools.cpp). A Windows
// test program cannot run those tools, so there the same functions read a
// folder that the Linux program kestrova-test-media has filled with the
// same streams and decodings beforehand (media_prepared.cpp).
#ifndef KESTROVA_TESTS_MEDIA_H
#define KESTROVA_TESTS_MEDIA_H

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace kestrova::test {

using Bytes = std::vector<uint8_t>;

// True when the streams can be had: ffmpeg and x264 are both available
// (Linux), or the prepared folder is complete (Windows); tests skip
// otherwise.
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

#ifndef _WIN32
// True when the program is on PATH.
bool HaveProgram(const std::string &name);
// Runs a shell command; true when it exits with 0. Output goes to the
// test's log only on failure.
bool Shell(const std::string &command);
#endif

Bytes ReadFile(const std::filesystem::path &path);
void WriteFile(const std::filesystem::path &path, const Bytes &data);

// The whitespace-separated numbers of a text file.
std::vector<int> ReadNumbers(const std::filesystem::path &path);

// A list of byte strings in one file, each as a 32-bit little-endian length
// and its bytes. Reading gives false for a file that is missing or cut short.
void WriteRecords(const std::filesystem::path &path, const std::vector<Bytes> &records);
bool ReadRecords(const std::filesystem::path &path, std::vector<Bytes> &records);

// The decoded pictures of an H.264 stream as ffmpeg decodes it: packed
// yuv420p frames of width x height, back to back.
Bytes FfmpegDecodeVideo(const std::filesystem::path &stream, const std::filesystem::path &work);

// For each picture in display order, its number in decoding order, as
// ffprobe reports it (empty on failure).
std::vector<int> FfprobeDecodeOrder(const std::filesystem::path &stream, const std::filesystem::path &work);

// The data chunk of a WAV file (empty when there is none).
Bytes WavData(const Bytes &wav);

// ADTS frames of an AAC stream, each as its bytes (up to the first bytes
// that are no whole frame).
std::vector<Bytes> SplitAdts(const Bytes &stream);

// Splits bytes into frames of size bytes (a shorter tail is dropped).
std::vector<Bytes> SplitFixed(const Bytes &data, size_t size);

// Luma pixels of a frame of width w that stand out from both rows around
// them in the same direction by more than 24: the comb of woven fields that
// show different instants.
size_t CombedPixels(const Bytes &frame, size_t w, size_t rows);

// PSNR in dB of the first n bytes of a against b (99 for equal bytes).
double LumaPsnr(const Bytes &a, const Bytes &b, size_t n);

// H.264 test streams, made by x264 (directly or through ffmpeg) from
// ffmpeg's test sources.
struct VideoStream {
    const char *name;
    int width, height;
    bool interlaced;
    const char *command;             // shell command; {out} is the output path
    const char *extension = ".264";  // of the stream's file: ".264" (H.264) or ".265" (H.265)
};
extern const VideoStream kCavlcStream;       // 176x144 baseline (CAVLC), 12 frames
extern const VideoStream kCabacStream;       // 320x240 high (CABAC), B-pyramid, 2 GOPs, 20 frames
extern const VideoStream kInterlacedStream;  // 704x576 MBAFF top field first, B-frames, 8 frames
// kCavlcStream with x264's SEI removed and a user-data SEI that ffmpeg's
// h264_metadata filter writes (UUID 086f3693-b7b3-4f2c-9653-21492feee5b8,
// "hello" with its NUL).
extern const VideoStream kTaggedStream;
// 352x288, 8 frames each, in the formats that the H.264 library converts
// to 8-bit 4:2:0: High 10 (yuv420p10le), High 4:2:2 (yuv422p) progressive
// and interlaced (top field first, fields of different moments), and High
// 4:4:4 (yuv444p) progressive.
extern const VideoStream kHigh10Stream;
extern const VideoStream kHigh10InterlacedStream;
extern const VideoStream kHigh422Stream;
extern const VideoStream kHigh422InterlacedStream;
extern const VideoStream kHigh444Stream;
extern const std::vector<const VideoStream *> kConvertedStreams;
// 1280x720 progressive, 10 frames, a keyframe every 5: pictures larger
// than any packet's bytes.
extern const VideoStream kLargeStream;
// Every stream above.
extern const std::vector<const VideoStream *> kVideoStreams;

// H.265 test streams, made by libx265 through ffmpeg (Annex B, ".265"):
// 1280x720 and 1920x1080 progressive with B-frames; 352x288 Main 10
// (yuv420p10le); 704x576 interlaced content coded as 704x288 field
// pictures (x265's interlace=tff: field_seq_flag and picture-timing SEI),
// with its H.264 MBAFF twin and the progressive source it was woven from
// (as lossless H.264, so that its decoding is the source); and a 320x240
// stream with B-frames to follow kCabacStream in the switching test.
extern const VideoStream kH265Stream;
extern const VideoStream kH265HdStream;
extern const VideoStream kH265Main10Stream;
extern const VideoStream kH265FieldStream;
extern const VideoStream kFieldTwinH264Stream;
extern const VideoStream kFieldSourceStream;
extern const VideoStream kH265SmallStream;
// Every stream above (not in kVideoStreams: the tools take only H.264).
extern const std::vector<const VideoStream *> kH265Streams;

// The access units of an H.265 Annex B stream: a new one starts at an
// access unit delimiter, a parameter set or prefix SEI after a slice, or at
// a slice that is the first of its picture.
std::vector<Bytes> SplitH265AccessUnits(const Bytes &stream);

// Makes the stream in dir, as NAME.264 or NAME.265; returns its path, or
// an empty path on failure.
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
// those frames as 16-bit PCM. false on failure. On Linux the encoded file
// stays in dir under the stream's file name.
bool MakeAudio(const AudioStream &s, const std::filesystem::path &dir, std::vector<Bytes> &frames, Bytes &reference);

// Whether decoded 16-bit samples of `coder` are ffmpeg's reference ones:
// byte for byte, except in a build whose ffmpeg program is another
// processor's (KESTROVA_TEST_FOREIGN_FFMPEG: the aarch64 build under
// emulation runs the host's x86-64 ffmpeg), where the floating-point AAC
// decoder's rounding may put a sample one unit off here and there. The
// length must match either way.
bool SameAudio(const Bytes &decoded, const Bytes &reference, int32_t coder);

// ---- the prepared folder ----
// Under root: video/NAME.264 (or .265), video/NAME.ref.yuv (FfmpegDecodeVideo),
// video/NAME.order (FfprobeDecodeOrder, as text), audio/NAME.frames
// (MakeAudio's frames, as records), audio/NAME.ref.s16 (its reference), and
// the file "complete", written last.
std::filesystem::path PreparedFile(const std::filesystem::path &root, const char *kind, const std::string &name,
                                   const char *extension);
std::filesystem::path PreparedStamp(const std::filesystem::path &root);

#ifndef _WIN32
// Makes every stream of kVideoStreams, kH265Streams and kAudioStreams with their
// reference decodings under root (without the stamp). false on failure,
// with the failing command on standard error.
bool PrepareMedia(const std::filesystem::path &root);
#else
// The prepared folder the Windows tests read: $KESTROVA_TEST_MEDIA, else
// the one named when the tests were built.
std::filesystem::path PreparedMediaRoot();
#endif

}  // namespace kestrova::test

#endif
