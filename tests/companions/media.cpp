// What the test streams are and how they split, on every system.
#include "media.h"

#include "media/adts.h"
#include "media/le.h"
#include "media/wav.h"
#include "tonivale.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kestrova::test {

// Supplies the media tests with inputs and with the means to check results. Streams are described
// as tables of ffmpeg and x264 commands, where {out} marks the place of the output file, next to
// the picture size a caller needs to cut a raw decoding back into frames. Helpers hold scratch
// directories, move bytes and length-prefixed records to and from files, split encoded data into
// packets, and compare decoded output with a reference. The splitters return copies, so their
// results do not depend on the input staying alive.
TempDir::TempDir() {
    // create_directory fails on a name that exists, so a name is never shared,
    // not even with another test program running at the same time.
    static std::atomic<unsigned> serial{0};
    const auto base = std::filesystem::temp_directory_path();
    // The clock tick tells processes apart and the serial tells calls within one process apart.
    // create_directory returns false both for a taken name and for an error, so a base that cannot
    // be written to also uses up the 100 attempts and ends in the throw below.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
        const auto candidate = base / ("kestrova-test-" + std::to_string(tick) + "-" + std::to_string(serial++));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary directory could be made in " + base.string());
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty result, the same as an empty file, so callers check
// for emptiness. Binary mode stops Windows from translating line ends inside media data.
Bytes ReadFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Reading stops at the end of the file or at the first text that is not an int; the numbers before
// it are kept.
std::vector<int> ReadNumbers(const std::filesystem::path &path) {
    std::vector<int> numbers;
    std::ifstream in(path);
    for (int n; in >> n;) numbers.push_back(n);
    return numbers;
}

// Each record is stored as a four-byte length and then its bytes, so an empty record survives as a
// length alone. Records of 3 and 0 bytes make a file of 4 + 3 + 4 = 11 bytes. ReadRecords must
// change together with this layout.
void WriteRecords(const std::filesystem::path &path, const std::vector<Bytes> &records) {
    Bytes all;
    for (const Bytes &r : records) {
        uint8_t n[4];
        media::Put32(n, static_cast<uint32_t>(r.size()));
        all.insert(all.end(), n, n + 4);
        all.insert(all.end(), r.begin(), r.end());
    }
    WriteFile(path, all);
}

// Returns false for a missing file or one cut off inside a record; records then still holds the
// whole ones read before that point. An empty file is valid and gives no records.
bool ReadRecords(const std::filesystem::path &path, std::vector<Bytes> &records) {
    records.clear();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const Bytes all = ReadFile(path);
    size_t pos = 0;
    while (pos < all.size()) {
        if (all.size() - pos < 4) return false;
        const size_t n = media::Get32(&all[pos]);
        pos += 4;
        // Comparing with what is left, instead of adding n to pos, cannot overflow whatever length
        // the file claims. In a 10-byte file, a first length of 6 just fits after the four length
        // bytes, and 7 is refused.
        if (n > all.size() - pos) return false;
        records.emplace_back(all.begin() + static_cast<ptrdiff_t>(pos), all.begin() + static_cast<ptrdiff_t>(pos + n));
        pos += n;
    }
    return true;
}

Bytes WavData(const Bytes &wav) {
    media::WavData data{};
    std::string error;
    if (!media::FindWavData(wav.data(), wav.size(), data, error)) return {};
    return Bytes(wav.begin() + static_cast<ptrdiff_t>(data.offset),
                 wav.begin() + static_cast<ptrdiff_t>(data.offset + data.bytes));
}

std::vector<Bytes> SplitAdts(const Bytes &s) {
    std::vector<Bytes> frames;
    std::string error;
    media::SplitAdts(s.data(), s.size(), frames, error);  // the whole frames before any damage
    return frames;
}

// Bytes at the end that do not fill a whole piece are dropped, and a size of 0 gives no pieces
// instead of an endless loop. Twelve 176x144 frames in 4:2:0 are 456192 bytes, cut into pieces of
// 38016.
std::vector<Bytes> SplitFixed(const Bytes &data, size_t size) {
    std::vector<Bytes> frames;
    for (size_t pos = 0; size > 0 && pos + size <= data.size(); pos += size)
        frames.emplace_back(data.begin() + static_cast<ptrdiff_t>(pos),
                            data.begin() + static_cast<ptrdiff_t>(pos + size));
    return frames;
}

// Counts pixels that stand out from both the row above and the row below in the same direction,
// the pattern left when rows of two moments are interleaved. The first and last rows lack a
// neighbour and are skipped. The frame must hold at least w * rows bytes.
size_t CombedPixels(const Bytes &frame, size_t w, size_t rows) {
    size_t combed = 0;
    for (size_t y = 1; y + 1 < rows; ++y)
        for (size_t x = 0; x < w; ++x) {
            const int v = frame[y * w + x], up = frame[(y - 1) * w + x], down = frame[(y + 1) * w + x];
            // A value of 100 between 60 and 70 counts, with differences of 40 and 30; between 60
            // and 80 it does not, as 20 is not above 24.
            if ((v - up > 24 && v - down > 24) || (up - v > 24 && down - v > 24)) ++combed;
        }
    return combed;
}

// Compares the first n bytes, which both buffers must have. Equal data would divide by zero, so it
// gets a fixed 99.0. If every byte is off by one, sum equals n and the result is 10 *
// log10(65025), about 48.1 dB.
double LumaPsnr(const Bytes &a, const Bytes &b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// Baseline profile has no B pictures, so pictures are decoded in the order they are shown.
const VideoStream kCavlcStream = {
    "cavlc", 176, 144, false,
    "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 12 "
    "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -f h264 {out}"};
// B pictures used as references make decoding order differ from display order, so a decoder has to
// hold pictures back. The drain test depends on some still being held after the last packet.
const VideoStream kCabacStream = {
    "cabac", 320, 240, false,
    "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 20 -pix_fmt yuv420p -f yuv4mpegpipe - | "
    "x264 --quiet --demuxer y4m --profile high --bframes 3 --b-pyramid normal --ref 3 --keyint 10 -o {out} -"};
const VideoStream kInterlacedStream = {
    "interlaced", 704, 576, true,
    "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=704x576:rate=25 -frames:v 8 -pix_fmt yuv420p -f yuv4mpegpipe - | "
    "x264 --quiet --demuxer y4m --interlaced --tff --bframes 2 -o {out} -"};

// The filters run in the order written: units of type 6, which are SEI, go first, and only then is
// the new SEI added. The other way round would remove the added text as well.
const VideoStream kTaggedStream = {
    "tagged", 176, 144, false,
    "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 12 "
    "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -f h264 - | "
    "ffmpeg -nostdin -y -loglevel error -f h264 -i - -c copy -bsf:v "
    "filter_units=remove_types=6,h264_metadata=sei_user_data=086f3693-b7b3-4f2c-9653-21492feee5b8+hello "
    "-f h264 {out}"};

// Streams in other formats than 8-bit 4:2:0. The interlaced ones are woven
// from a 50 Hz source, so that their two fields show different moments.
#define KESTROVA_PROGRESSIVE_SOURCE(fmt)                                                                \
  "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 8 -pix_fmt " fmt \
  " -strict -1 -f yuv4mpegpipe - | "
// tinterlace makes one frame from two, so 8 output frames use 16 source frames at 50 Hz. The text
// ends in a pipe and must be followed by an x264 command; fmt must be a string literal to join its
// neighbours.
#define KESTROVA_INTERLACED_SOURCE(fmt)                                            \
  "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=352x288:rate=50 -vf " \
  "tinterlace=mode=interleave_top,setfield=tff -frames:v 8 -pix_fmt " fmt " -strict -1 -f yuv4mpegpipe - | "
const VideoStream kHigh10Stream = {
    "high10", 352, 288, false,
    KESTROVA_PROGRESSIVE_SOURCE("yuv420p10le") "x264 --quiet --demuxer y4m --output-depth 10 --bframes 2 -o {out} -"};
const VideoStream kHigh10InterlacedStream = {
    "high10_interlaced", 352, 288, true,
    KESTROVA_INTERLACED_SOURCE("yuv420p10le") "x264 --quiet --demuxer y4m --output-depth 10 --interlaced --tff "
                                              "--bframes 2 -o {out} -"};
// Without --output-csp, x264 would convert its input to 4:2:0 and the stream would no longer test
// the conversion of 4:2:2.
const VideoStream kHigh422Stream = {
    "high422", 352, 288, false,
    KESTROVA_PROGRESSIVE_SOURCE("yuv422p") "x264 --quiet --demuxer y4m --output-csp i422 --bframes 2 -o {out} -"};
const VideoStream kHigh422InterlacedStream = {
    "high422_interlaced", 352, 288, true,
    KESTROVA_INTERLACED_SOURCE("yuv422p") "x264 --quiet --demuxer y4m --output-csp i422 --interlaced --tff "
                                          "--bframes 2 -o {out} -"};
const VideoStream kHigh444Stream = {
    "high444", 352, 288, false,
    KESTROVA_PROGRESSIVE_SOURCE("yuv444p") "x264 --quiet --demuxer y4m --output-csp i444 --bframes 2 -o {out} -"};
#undef KESTROVA_PROGRESSIVE_SOURCE
#undef KESTROVA_INTERLACED_SOURCE

// One luma plane is 1280 * 720 = 921600 bytes, more than the 512 KB (524288 bytes) that the
// out-of-memory test allows. A keyframe at least every 5 frames lets that test decode on after
// losing the first picture.
const VideoStream kLargeStream = {
    "large", 1280, 720, false,
    "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 10 "
    "-c:v libx264 -preset ultrafast -g 5 -pix_fmt yuv420p -f h264 {out}"};

// The stream names become part of test names, so they must be unique and hold only letters, digits
// and underscores.
const std::vector<const VideoStream *> kConvertedStreams = {&kHigh10Stream, &kHigh10InterlacedStream, &kHigh422Stream,
                                                            &kHigh422InterlacedStream, &kHigh444Stream};

const std::vector<const VideoStream *> kVideoStreams = {&kCavlcStream,      &kCabacStream,
                                                        &kInterlacedStream, &kTaggedStream,
                                                        &kHigh10Stream,     &kHigh10InterlacedStream,
                                                        &kHigh422Stream,    &kHigh422InterlacedStream,
                                                        &kHigh444Stream,    &kLargeStream};

#define KESTROVA_X265(params) "-c:v libx265 -x265-params log-level=error:" params " -f hevc {out}"
// Repeated headers and a keyframe interval of 5 let decoding start again in mid-stream. Two slices
// per picture make SplitH265AccessUnits tell a picture's first slice from its later ones.
const VideoStream kH265Stream = {
    "hevc720",
    1280,
    720,
    false,
    "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 10 -pix_fmt yuv420p "
    "-preset ultrafast " KESTROVA_X265("bframes=3:keyint=5:repeat-headers=1:slices=2"),
    ".265"};
const VideoStream kH265HdStream = {
    "hevc1080",
    1920,
    1080,
    false,
    "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 6 -pix_fmt yuv420p "
    "-preset ultrafast " KESTROVA_X265("bframes=3"),
    ".265"};
const VideoStream kH265Main10Stream = {
    "hevc_main10",
    352,
    288,
    false,
    "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 8 -pix_fmt yuv420p10le "
    "-preset ultrafast " KESTROVA_X265("bframes=2"),
    ".265"};
// 50 Hz content woven into 25 interlaced frames (the top field of even
// source frames, the bottom field of odd ones); the H.265 stream codes its
// fields as pictures, 16 of 704x288.
#define KESTROVA_WOVEN_SOURCE \
  "-f lavfi -i testsrc2=size=704x576:rate=50 -vf tinterlace=mode=interleave_top,setfield=tff"
// The filter text here begins with a comma because it continues the -vf chain that ends
// KESTROVA_WOVEN_SOURCE; nothing may come between them. The height is that of one field.
const VideoStream kH265FieldStream = {"hevc_fields",
                                      704,
                                      288,
                                      true,
                                      "ffmpeg -nostdin -y -loglevel error " KESTROVA_WOVEN_SOURCE
                                      ",separatefields -frames:v 16 -pix_fmt yuv420p "
                                      "-preset fast " KESTROVA_X265("interlace=tff:bframes=2"),
                                      ".265"};
// Uses the same woven source as kH265FieldStream but keeps whole frames, so its 8 frames
// correspond to that stream's 16 field pictures.
const VideoStream kFieldTwinH264Stream = {
    "fields_h264", 704, 576, true,
    "ffmpeg -nostdin -loglevel error " KESTROVA_WOVEN_SOURCE
    " -frames:v 8 -pix_fmt yuv420p -f yuv4mpegpipe - | "
    "x264 --quiet --demuxer y4m --interlaced --tff --preset fast --bframes 2 -o {out} -"};
// framestep=2 keeps source frames 0, 2, 4 and so on, the ones that give the woven streams their
// top fields. With --qp 0 x264 codes 8-bit video without loss.
const VideoStream kFieldSourceStream = {
    "fields_source", 704, 576, false,
    "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=704x576:rate=50 -vf framestep=2 "
    "-frames:v 8 -pix_fmt yuv420p -f yuv4mpegpipe - | x264 --quiet --demuxer y4m --qp 0 -o {out} -"};
#undef KESTROVA_WOVEN_SOURCE
const VideoStream kH265SmallStream = {
    "hevc_small",
    320,
    240,
    false,
    "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 12 -pix_fmt yuv420p "
    "-preset ultrafast " KESTROVA_X265("bframes=3:keyint=6:info=0"),
    ".265"};
#undef KESTROVA_X265

// Two of these entries are x264 streams, so the extension, not membership of this list, tells
// which splitter fits.
const std::vector<const VideoStream *> kH265Streams = {&kH265Stream,      &kH265HdStream,        &kH265Main10Stream,
                                                       &kH265FieldStream, &kFieldTwinH264Stream, &kFieldSourceStream,
                                                       &kH265SmallStream};

namespace {
// H.265 nal_unit_type values the splitter looks at.
constexpr int kH265Vps = 32, kH265Aud = 35, kH265PrefixSei = 39;

// The type is the six bits below the top bit of the unit's first byte: 0x40 gives 32 and 0x26
// gives 19. The unit offset must point just past the start code and lie inside s.
int H265Type(const Bytes &s, size_t unit) { return (s[unit] >> 1) & 0x3F; }
}  // namespace

// Finds all start codes first, then cuts before the first unit that can only belong to a new
// picture once the current one has a slice. For VPS, SPS, PPS, first slice, second slice, prefix
// SEI, first slice, the only cut is before the SEI. Input without a start code gives no access
// units.
std::vector<Bytes> SplitH265AccessUnits(const Bytes &s) {
    // Offsets of each unit's first byte after its start code, and of the
    // start code itself (with a leading zero of a four-byte one).
    std::vector<std::pair<size_t, size_t>> units;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
        // For 00 00 00 01 at offset 100 the match is at 101, and the pair becomes 100 and 104, so
        // the extra zero goes with the unit it introduces.
        units.emplace_back(i > 0 && s[i - 1] == 0 ? i - 1 : i, i + 3);
        i += 2;
    }
    std::vector<Bytes> aus;
    size_t auStart = units.empty() ? 0 : units[0].first;
    bool hasSlice = false;
    for (size_t k = 0; k < units.size(); ++k) {
        const size_t at = units[k].second;
        // The slice flag is read from the third byte of a unit. A unit too short for it at the end
        // of the data is not examined, but its bytes still go into the last access unit.
        if (at + 2 >= s.size()) continue;
        const int type = H265Type(s, at);
        const bool slice = type < kH265Vps;
        // Suffix SEI, filler and end-of-sequence units are left out on purpose: they follow the
        // slices of their picture and must stay with it.
        const bool opensAu = (type >= kH265Vps && type <= kH265Aud) || type == kH265PrefixSei ||
                             (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
        // The top bit after the two-byte unit header is set only in a picture's first slice
        // segment.
        const bool firstSlice = slice && (s[at + 2] & 0x80) != 0;
        if (hasSlice && (opensAu || firstSlice)) {
            aus.emplace_back(s.begin() + static_cast<ptrdiff_t>(auStart),
                             s.begin() + static_cast<ptrdiff_t>(units[k].first));
            auStart = units[k].first;
            // After a cut at a parameter set or SEI, this keeps the slice that follows from being
            // cut off from it.
            hasSlice = false;
        }
        hasSlice = hasSlice || slice;
    }
    if (auStart < s.size() && !units.empty()) aus.emplace_back(s.begin() + static_cast<ptrdiff_t>(auStart), s.end());
    return aus;
}

namespace {
constexpr const char *kNoise8k = "anoisesrc=d=1:c=pink:r=8000:a=0.4:seed=7";
}

// The number before the source is a packet length in bytes. For G.726, 60 bytes are 480 bits, a
// whole number of codes at each width: 240, 160, 120 or 96 for 2, 3, 4 or 5 bits. For IMA ADPCM it
// has to equal -block_size. AAC has 0 because ADTS frames vary in length and carry their own.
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

// GoogleTest finds this by argument lookup, so it must stay in the namespace of AudioStream;
// otherwise a failing test prints the parameter as raw bytes.
void PrintTo(const AudioStream &s, std::ostream *os) { *os << s.name; }

// The reference points into kAudioStreams and stays valid while the program runs. An unknown name
// throws, so a mistyped one cannot pass unnoticed.
const AudioStream &FindAudioStream(const std::string &name) {
    for (const AudioStream &s : kAudioStreams)
        if (name == s.name) return s;
    throw std::invalid_argument("no audio test stream " + name);
}

// The extension must bring its own dot, since none is added.
std::filesystem::path PreparedFile(const std::filesystem::path &root, const char *kind, const std::string &name,
                                   const char *extension) {
    return root / kind / (name + extension);
}

std::filesystem::path PreparedStamp(const std::filesystem::path &root) { return root / "complete"; }

// Lengths must agree for every coder. The samples must then match byte for byte, except for AAC in
// a build that defines KESTROVA_TEST_FOREIGN_FFMPEG, where each may differ by one step.
bool SameAudio(const Bytes &decoded, const Bytes &reference, int32_t coder) {
    if (decoded.size() != reference.size()) return false;
#if defined(KESTROVA_TEST_FOREIGN_FFMPEG)
    if (coder == TONIVALE_AAC_ADTS) {
        for (size_t i = 0; i + 1 < decoded.size(); i += 2) {
            // The cast restores the sign before widening to int, so the subtraction cannot
            // overflow. Bytes 01 00 against FF FF are 1 and -1, two apart, and fail.
            const int a = int16_t(decoded[i] | decoded[i + 1] << 8), b = int16_t(reference[i] | reference[i + 1] << 8);
            if (a - b > 1 || b - a > 1) return false;
        }
        return true;
    }
#else
    (void)coder;
#endif
    return decoded == reference;
}

}  // namespace kestrova::test
