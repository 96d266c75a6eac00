// The test streams made at test time by the ffmpeg and x264 programs.
#include "media.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace kestrova::test {

// Runs the external programs through the shell and turns the files they write into bytes, numbers
// or frames. The encoders, decoders and ffprobe go through Shell, which shows their output only
// when they fail. PrepareMedia chains the functions the tests call, MakeVideo before the two
// reference functions that read its file, and stores the results under the names that the Windows
// reader looks up.
bool HaveProgram(const std::string &name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool HaveMediaTools() {
    static const bool have = HaveProgram("ffmpeg") && HaveProgram("x264");
    return have;
}

bool Shell(const std::string &command) {
    // The parentheses gather the output of a whole list of commands into one log, and $$, the
    // shell's process id, keeps test programs that run side by side from sharing it. r holds the
    // status across cat and rm, whose own status would otherwise be returned.
    const std::string full = "(" + command +
                             ") >/tmp/kestrova-test-run.$$.log 2>&1; r=$?; "
                             "if [ $r -ne 0 ]; then cat /tmp/kestrova-test-run.$$.log >&2; fi; "
                             "rm -f /tmp/kestrova-test-run.$$.log; exit $r";
    const int r = std::system(full.c_str());
    if (r != 0) std::fprintf(stderr, "command failed (%d): %s\n", r, command.c_str());
    return r == 0;
}

Bytes FfmpegDecodeVideo(const std::filesystem::path &stream, const std::filesystem::path &work) {
    const auto out = work / (stream.filename().string() + ".ref.yuv");
    if (!Shell("ffmpeg -nostdin -y -loglevel error -i '" + stream.string() + "' -f rawvideo -pix_fmt yuv420p '" +
               out.string() + "'"))
        return {};
    return ReadFile(out);
}

std::vector<int> FfprobeDecodeOrder(const std::filesystem::path &stream, const std::filesystem::path &work) {
    const auto out = work / (stream.filename().string() + ".order");
    // The options print bare values, one to a line, as ReadNumbers takes them. The redirection
    // inside the command wins over Shell's, so only error messages reach the log.
    if (!Shell("ffprobe -v error -show_entries frame=coded_picture_number -of default=nw=1:nk=1 '" + stream.string() +
               "' > '" + out.string() + "'"))
        return {};
    return ReadNumbers(out);
}

std::filesystem::path MakeVideo(const VideoStream &s, const std::filesystem::path &dir) {
    const auto out = dir / (std::string(s.name) + s.extension);
    std::string cmd = s.command;
    const std::string quoted = "'" + out.string() + "'";
    // Each pass replaces one placeholder, so a command may name its output more than once. The
    // directory's path must not contain {out} itself, or the loop would not end.
    for (size_t at; (at = cmd.find("{out}")) != std::string::npos;) cmd.replace(at, 5, quoted);
    if (!Shell(cmd)) return {};
    return out;
}

bool MakeAudio(const AudioStream &c, const std::filesystem::path &dir, std::vector<Bytes> &frames, Bytes &reference) {
    const auto enc = dir / c.file;
    const auto ref = dir / "ref.s16";
    if (!Shell(std::string("ffmpeg -nostdin -y -loglevel error -f lavfi -i ") + c.source + " " + c.encode + " '" +
               enc.string() + "'"))
        return false;
    Bytes encoded = ReadFile(enc);
    if (c.frameBytes == 0) {
        frames = SplitAdts(encoded);
    } else if (std::string(c.file).ends_with(".wav")) {
        frames = SplitFixed(WavData(encoded), c.frameBytes);
    } else {
        // Whole frames only, so that ffmpeg decodes the same bytes.
        frames = SplitFixed(encoded, c.frameBytes);
        // For example, 1000 bytes at 160 a frame give 6 frames, and the file shrinks to 960.
        encoded.resize(frames.size() * c.frameBytes);
        WriteFile(enc, encoded);
    }
    // The tests index several frames, up to frames[7] in the codec change test.
    if (frames.size() < 10) return false;
    if (!Shell(std::string("ffmpeg -nostdin -y -loglevel error ") + c.decodeInput + " -i '" + enc.string() +
               "' -f s16le '" + ref.string() + "'"))
        return false;
    reference = ReadFile(ref);
    return !reference.empty();
}

// Stops at the first failure and keeps what earlier streams stored; a new folder left half filled
// has no stamp, so the reading side refuses it.
bool PrepareMedia(const std::filesystem::path &root) {
    std::error_code ec;
    std::filesystem::create_directories(root / "video", ec);
    std::filesystem::create_directories(root / "audio", ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", root.string().c_str(), ec.message().c_str());
        return false;
    }
    std::vector<const VideoStream *> all = kVideoStreams;
    all.insert(all.end(), kH265Streams.begin(), kH265Streams.end());
    for (const VideoStream *s : all) {
        // A directory for each stream, removed at the end of the pass, so that the raw pictures of
        // all streams never pile up.
        TempDir work;
        const std::filesystem::path stream = MakeVideo(*s, work.Path());
        if (stream.empty()) return false;
        const Bytes reference = FfmpegDecodeVideo(stream, work.Path());
        const std::vector<int> order = FfprobeDecodeOrder(stream, work.Path());
        if (reference.empty() || order.empty()) return false;
        WriteFile(PreparedFile(root, "video", s->name, s->extension), ReadFile(stream));
        WriteFile(PreparedFile(root, "video", s->name, ".ref.yuv"), reference);
        std::ofstream text(PreparedFile(root, "video", s->name, ".order"));
        for (int n : order) text << n << '\n';
    }
    for (const AudioStream &a : kAudioStreams) {
        TempDir work;
        std::vector<Bytes> frames;
        Bytes reference;
        if (!MakeAudio(a, work.Path(), frames, reference)) return false;
        WriteRecords(PreparedFile(root, "audio", a.name, ".frames"), frames);
        WriteFile(PreparedFile(root, "audio", a.name, ".ref.s16"), reference);
    }
    return true;
}

}  // namespace kestrova::test
