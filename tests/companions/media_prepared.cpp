// The test streams on Windows: read from the folder that kestrova-test-media
// filled on the Linux side with the same streams and decodings.
#include "media.h"

#include <cstdio>
#include <cstdlib>

namespace kestrova::test {

// Answers each request for a test stream from one folder, whose root is the environment variable's
// path when that is set and not empty, else the path compiled in. MakeVideo copies a stream into
// the caller's directory under its own name, and the two reference functions take that name back
// from the copy's stem to find the matching decoding, so the copy must not be renamed. MakeAudio
// reads frames and reference straight from the folder and leaves the caller's directory alone.
std::filesystem::path PreparedMediaRoot() {
    if (const char *env = std::getenv("KESTROVA_TEST_MEDIA"); env && *env) return env;
    return KESTROVA_TEST_MEDIA_DIR;
}

bool HaveMediaTools() {
    // Evaluated once per process, so the hint about a missing folder is printed once however many
    // tests ask.
    static const bool have = [] {
        std::error_code ec;
        const auto root = PreparedMediaRoot();
        if (std::filesystem::exists(PreparedStamp(root), ec)) return true;
        std::fprintf(stderr,
                     "no prepared test streams in %s: make them with the Linux build's kestrova-test-media "
                     "(./test.sh --windows does)\n",
                     root.string().c_str());
        return false;
    }();
    return have;
}

namespace {

// The stream's name is the file name MakeVideo gave it.
std::string StreamName(const std::filesystem::path &stream) { return stream.stem().string(); }

}  // namespace

std::filesystem::path MakeVideo(const VideoStream &s, const std::filesystem::path &dir) {
    const auto from = PreparedFile(PreparedMediaRoot(), "video", s.name, s.extension);
    const auto to = dir / (std::string(s.name) + s.extension);
    std::error_code ec;
    if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec)) {
        std::fprintf(stderr, "%s: %s\n", from.string().c_str(), ec.message().c_str());
        return {};
    }
    return to;
}

Bytes FfmpegDecodeVideo(const std::filesystem::path &stream, const std::filesystem::path &) {
    return ReadFile(PreparedFile(PreparedMediaRoot(), "video", StreamName(stream), ".ref.yuv"));
}

std::vector<int> FfprobeDecodeOrder(const std::filesystem::path &stream, const std::filesystem::path &) {
    return ReadNumbers(PreparedFile(PreparedMediaRoot(), "video", StreamName(stream), ".order"));
}

bool MakeAudio(const AudioStream &s, const std::filesystem::path &, std::vector<Bytes> &frames, Bytes &reference) {
    const auto root = PreparedMediaRoot();
    // An empty list counts as failure too, because the tests index frames[0].
    if (!ReadRecords(PreparedFile(root, "audio", s.name, ".frames"), frames) || frames.empty()) return false;
    reference = ReadFile(PreparedFile(root, "audio", s.name, ".ref.s16"));
    return !reference.empty();
}

}  // namespace kestrova::test
