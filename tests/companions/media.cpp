#include "media.h"

#include "tonivale.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace kestrova::test {

bool HaveProgram(const std::string &name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool HaveMediaTools() {
    static const bool have = HaveProgram("ffmpeg") && HaveProgram("x264");
    return have;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool Shell(const std::string &command) {
    const std::string full = "(" + command + ") >/tmp/kestrova-test-run.$$.log 2>&1; r=$?; "
                             "if [ $r -ne 0 ]; then cat /tmp/kestrova-test-run.$$.log >&2; fi; "
                             "rm -f /tmp/kestrova-test-run.$$.log; exit $r";
    const int r = std::system(full.c_str());
    if (r != 0)
        std::fprintf(stderr, "command failed (%d): %s\n", r, command.c_str());
    return r == 0;
}

Bytes ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes FfmpegDecodeVideo(const std::filesystem::path &stream, const std::filesystem::path &work) {
    const auto out = work / (stream.filename().string() + ".ref.yuv");
    if (!Shell("ffmpeg -nostdin -y -loglevel error -i '" + stream.string() +
             "' -f rawvideo -pix_fmt yuv420p '" + out.string() + "'"))
        return {};
    return ReadFile(out);
}

std::vector<int> FfprobeDecodeOrder(const std::filesystem::path &stream, const std::filesystem::path &work) {
    const auto out = work / (stream.filename().string() + ".order");
    if (!Shell("ffprobe -v error -show_entries frame=coded_picture_number -of default=nw=1:nk=1 '" +
               stream.string() + "' > '" + out.string() + "'"))
        return {};
    std::vector<int> order;
    std::ifstream in(out);
    for (int n; in >> n;)
        order.push_back(n);
    return order;
}

Bytes WavData(const Bytes &wav) {
    size_t pos = 12;
    while (pos + 8 <= wav.size()) {
        const uint32_t size = wav[pos + 4] | (wav[pos + 5] << 8) | (wav[pos + 6] << 16) | (uint32_t{wav[pos + 7]} << 24);
        const size_t body = pos + 8;
        if (wav[pos] == 'd' && wav[pos + 1] == 'a' && wav[pos + 2] == 't' && wav[pos + 3] == 'a') {
            const size_t end = body + size <= wav.size() ? body + size : wav.size();
            return Bytes(wav.begin() + static_cast<ptrdiff_t>(body), wav.begin() + static_cast<ptrdiff_t>(end));
        }
        pos = body + size + (size & 1);
    }
    return {};
}

std::vector<Bytes> SplitAdts(const Bytes &s) {
    std::vector<Bytes> frames;
    size_t pos = 0;
    while (pos + 7 <= s.size() && s[pos] == 0xFF && (s[pos + 1] & 0xF0) == 0xF0) {
        const size_t len = (size_t{s[pos + 3] & 0x03u} << 11) | (size_t{s[pos + 4]} << 3) | (s[pos + 5] >> 5);
        if (len < 7 || pos + len > s.size())
            break;
        frames.emplace_back(s.begin() + static_cast<ptrdiff_t>(pos), s.begin() + static_cast<ptrdiff_t>(pos + len));
        pos += len;
    }
    return frames;
}

std::vector<Bytes> SplitFixed(const Bytes &data, size_t size) {
    std::vector<Bytes> frames;
    for (size_t pos = 0; size > 0 && pos + size <= data.size(); pos += size)
        frames.emplace_back(data.begin() + static_cast<ptrdiff_t>(pos),
                            data.begin() + static_cast<ptrdiff_t>(pos + size));
    return frames;
}

const VideoStream kCavlcStream = {
    "cavlc", 176, 144, false,
    "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 12 "
    "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -f h264 {out}"};
const VideoStream kCabacStream = {
    "cabac", 320, 240, false,
    "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 20 -pix_fmt yuv420p -f yuv4mpegpipe - | "
    "x264 --quiet --demuxer y4m --profile high --bframes 3 --b-pyramid normal --ref 3 --keyint 10 -o {out} -"};
const VideoStream kInterlacedStream = {
    "interlaced", 704, 576, true,
    "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=704x576:rate=25 -frames:v 8 -pix_fmt yuv420p -f yuv4mpegpipe - | "
    "x264 --quiet --demuxer y4m --interlaced --tff --bframes 2 -o {out} -"};

std::filesystem::path MakeVideo(const VideoStream &s, const std::filesystem::path &dir) {
    const auto out = dir / (std::string(s.name) + ".264");
    std::string cmd = s.command;
    const std::string quoted = "'" + out.string() + "'";
    for (size_t at; (at = cmd.find("{out}")) != std::string::npos;)
        cmd.replace(at, 5, quoted);
    if (!Shell(cmd))
        return {};
    return out;
}

namespace {
constexpr const char *kNoise8k = "anoisesrc=d=1:c=pink:r=8000:a=0.4:seed=7";
}

const std::vector<AudioStream> kAudioStreams = {
    {"Alaw", TONIVALE_G711_ALAW, "-c:a pcm_alaw -f alaw", "a.alaw", "-f alaw -ar 8000 -ac 1", 320, kNoise8k},
    {"Ulaw", TONIVALE_G711_ULAW, "-c:a pcm_mulaw -f mulaw", "a.ulaw", "-f mulaw -ar 8000 -ac 1", 320, kNoise8k},
    {"Pcm16", TONIVALE_PCM16, "-c:a pcm_s16le -f s16le", "a.s16", "-f s16le -ar 8000 -ac 1", 640, kNoise8k},
    {"G726_16", TONIVALE_G726_16, "-c:a g726le -b:a 16k -f g726le", "a.g726le",
     "-f g726le -code_size 2 -sample_rate 8000", 60, kNoise8k},
    {"G726_24", TONIVALE_G726_24, "-c:a g726le -b:a 24k -f g726le", "a.g726le",
     "-f g726le -code_size 3 -sample_rate 8000", 60, kNoise8k},
    {"G726_32", TONIVALE_G726_32, "-c:a g726le -b:a 32k -f g726le", "a.g726le",
     "-f g726le -code_size 4 -sample_rate 8000", 60, kNoise8k},
    {"G726_40", TONIVALE_G726_40, "-c:a g726le -b:a 40k -f g726le", "a.g726le",
     "-f g726le -code_size 5 -sample_rate 8000", 60, kNoise8k},
    {"G726_32_Aal2", TONIVALE_G726_32_AAL2, "-c:a g726 -b:a 32k -f g726", "a.g726",
     "-f g726 -code_size 4 -sample_rate 8000", 60, kNoise8k},
    {"G726_40_Aal2", TONIVALE_G726_40_AAL2, "-c:a g726 -b:a 40k -f g726", "a.g726",
     "-f g726 -code_size 5 -sample_rate 8000", 60, kNoise8k},
    {"ImaAdpcm", TONIVALE_IMA_ADPCM, "-c:a adpcm_ima_wav -block_size 256", "a.wav", "", 256, kNoise8k},
    {"AacMono16k", TONIVALE_AAC_ADTS, "-c:a aac -b:a 32k -f adts", "a.aac", "", 0,
     "anoisesrc=d=1:c=pink:r=16000:a=0.3:seed=3"},
    {"AacStereo48k", TONIVALE_AAC_ADTS, "-c:a aac -b:a 96k -ac 2 -f adts", "a.aac", "", 0, "sine=f=440:r=48000:d=1"},
};

void PrintTo(const AudioStream &s, std::ostream *os) { *os << s.name; }

const AudioStream &FindAudioStream(const std::string &name) {
    for (const AudioStream &s : kAudioStreams)
        if (name == s.name)
            return s;
    throw std::invalid_argument("no audio test stream " + name);
}

bool MakeAudio(const AudioStream &c, const std::filesystem::path &dir, std::vector<Bytes> &frames,
               Bytes &reference) {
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
        encoded.resize(frames.size() * c.frameBytes);
        WriteFile(enc, encoded);
    }
    if (frames.size() < 10)
        return false;
    if (!Shell(std::string("ffmpeg -nostdin -y -loglevel error ") + c.decodeInput + " -i '" + enc.string() +
               "' -f s16le '" + ref.string() + "'"))
        return false;
    reference = ReadFile(ref);
    return !reference.empty();
}

}  // namespace kestrova::test
