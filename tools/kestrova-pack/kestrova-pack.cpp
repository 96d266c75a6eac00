// kestrova-pack: builds a Kestrova stream file from a recording (any file
// that libavformat opens with H.264 or H.265 video) or from raw streams.

#include "audio_encoder.h"
#include "cli.h"
#include "outputs.h"
#include "pack.h"
#include "stop.h"

#include <cstdlib>

namespace kp = kestrova::pack;
namespace kt = kestrova::tools;

namespace {

// Takes plain decimal digits only, so a sign, a space or an empty string is refused before
// strtoull sees it. The limit of 19 digits, leading zeros included, keeps the value below 2^64, so
// the conversion cannot overflow. v is already overwritten when a number above max makes the
// result false.
bool ParseNumber(const std::string &s, uint64_t max, uint64_t &v) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    v = std::strtoull(s.c_str(), nullptr, 10);
    return v <= max;
}

// N:V1:V2:TEXT; the text may hold colons.
bool ParseUserData(const std::string &arg, kp::UserDataAt &u) {
    // Each search starts after the colon before it, and a miss is passed along as npos, so testing
    // c alone tells whether all three were found. For "12:1:2:a:b" they are at 2, 4 and 6, and the
    // text is "a:b".
    const size_t a = arg.find(':'), b = a == std::string::npos ? a : arg.find(':', a + 1),
                 c = b == std::string::npos ? b : arg.find(':', b + 1);
    uint64_t n, v1, v2;
    // The test of c comes first because the substr calls after it need all three positions. The
    // numbers have no initial values and may be read only once every ParseNumber has succeeded.
    if (c == std::string::npos || !ParseNumber(arg.substr(0, a), 1u << 30, n) ||
        !ParseNumber(arg.substr(a + 1, b - a - 1), 0xFFFF, v1) ||
        !ParseNumber(arg.substr(b + 1, c - b - 1), 0xFFFF, v2))
        return false;
    u = {n, uint16_t(v1), uint16_t(v2), arg.substr(c + 1)};
    return true;
}

// What is packed: the input, the output, the audio, the file header.
void AddStreamOptions(CLI::App &app, kp::Options &o, std::string &audio) {
    // Not marked as required, since --video can take its place; Check insists on exactly one of
    // the two.
    app.add_option("INPUT", o.input,
                   "a recording with H.264 or H.265 video (MP4, MKV, MPEG-TS, FLV, raw Annex B, ...; - for stdin) or a "
                   "live camera (rtsp://, udp://, srt://)");
    app.add_option("-o,--output", o.output, "the stream file to write (- for stdout)")->required()->type_name("STREAM");
    kt::AddOverwriteOptions(app, o.overwrite);
    // Kept outside the options because its meaning depends on --video: Check stores it as a file
    // name in rawAudio or as a codec name in audioCodec.
    app.add_option("--audio", audio,
                   "the camera codec for the recording's first audio stream: " + kp::CameraCodecNames() +
                       "|none (default g711a); with --video: an encoded audio FILE")
        ->type_name("CODEC|FILE");
    // The range leaves out 0, which stays free to mean "not given" in the checks that follow
    // parsing.
    app.add_option("--audio-rate", o.audioRate, "sample rate to encode at (8000; aac: 16000)")
        ->check(CLI::Range(8000, 96000))
        ->type_name("HZ");
    app.add_option("--audio-frame-ms", o.audioFrameMs, "duration of one audio frame (default 40; not for aac)")
        ->check(CLI::Range(1, 1000))
        ->type_name("MS");
    kt::AddSizeOption(app, "--size", o.size, "picture size for the file header (default: the stream's)");
    app.add_option_function<std::string>(
           "--fps",
           [&o](const std::string &v) {
               // Without a slash s is npos, so substr takes the whole string and den stays 1;
               // "30000/1001" gives 30000 and 1001. A zero numerator is refused because 0 in
               // fpsNum stands for a rate that was not given.
               const size_t s = v.find('/');
               uint64_t num = 0, den = 1;
               if (!ParseNumber(v.substr(0, s), 1000000, num) || num == 0 ||
                   (s != std::string::npos && (!ParseNumber(v.substr(s + 1), 1000000, den) || den == 0)))
                   throw CLI::ValidationError("--fps", "wants N or N/D, not '" + v + "'");
               o.fpsNum = uint32_t(num);
               o.fpsDen = uint32_t(den);
           },
           "frame rate for the file header (and raw timestamps; default: the input's, else 25)")
        ->type_name("N[/D]");
}

// The user data written into the access units.
void AddUserDataOptions(CLI::App &app, kp::Options &o) {
    kt::AddRepeatedOption(
        app, "--user-data",
        [&o](const std::string &v) {
            kp::UserDataAt u;
            if (!ParseUserData(v, u))
                throw CLI::ValidationError("--user-data", "wants N:V1:V2:TEXT with 16-bit values, not '" + v + "'");
            if (u.text.size() > 247) throw CLI::ValidationError("--user-data", "text longer than 247 bytes");
            o.userData.push_back(u);
        },
        "a user-data block (two 16-bit values and a text) in access unit N (repeatable)")
        ->type_name("N:V1:V2:TEXT");
    app.add_option_function<std::string>(
           "--user-text",
           [&o](const std::string &v) {
               // The length is measured after substitution for unit 0, so a {frame} counts as one
               // digit and not as its seven characters.
               if (kp::UserText(v, 0).size() > 240) throw CLI::ValidationError("--user-text", "longer than 240 bytes");
               o.userText = true;
               o.userTextFormat = v;
           },
           "a user-data text for every Nth access unit; {frame} becomes its number")
        ->type_name("TEXT");
    app.add_option_function<std::string>(
           "--user-values",
           [&o](const std::string &v) {
               // Stores the values only; it is --user-text that turns the text on.
               const size_t comma = v.find(',');
               uint64_t a = 0, b = 0;
               if (comma == std::string::npos || !ParseNumber(v.substr(0, comma), 0xFFFF, a) ||
                   !ParseNumber(v.substr(comma + 1), 0xFFFF, b))
                   throw CLI::ValidationError("--user-values", "wants A,B with 16-bit values, not '" + v + "'");
               o.userValues[0] = uint16_t(a);
               o.userValues[1] = uint16_t(b);
           },
           "the two values that go with --user-text (default 0,0)")
        ->type_name("A,B");
    app.add_option("--user-every", o.userEvery, "--user-text goes into every Nth access unit (default 25)")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 30))
        ->type_name("N");
}

// Raw input, a live camera, and when the recording stops.
void AddRawAndLiveOptions(CLI::App &app, kp::Options &o) {
    app.add_option("--video", o.rawVideo, "raw input: an H.264 or H.265 Annex B stream, one packet per access unit")
        ->type_name("FILE");
    // The default of -1 lies outside the range, so an explicit 0 still counts as given. The upper
    // bound fits the 8-bit codec field of a packet.
    app.add_option("--acoder", o.rawCoder, "raw input: the codec id of --audio FILE")
        ->check(CLI::Range(0, 255))
        ->type_name("ID");
    // An explicit 0 passes here, but PackRaw then asks for a size unless the audio is split as
    // ADTS. The default of -1 selects the WAV block size.
    app.add_option("--aframe-size", o.rawFrameSize, "raw input: bytes of one audio frame (default: the WAV block size)")
        ->check(CLI::Range(0, 65535))
        ->type_name("BYTES");
    app.add_option("--rtsp-transport", o.rtspTransport, "an rtsp:// camera's transport (default: libavformat's)")
        ->check(CLI::IsMember({"tcp", "udp"}))
        ->type_name("tcp|udp");
    // Rounds to the nearest millisecond: 1.5 becomes 1500. The smallest value allowed, 0.001,
    // becomes 1 and so never turns into 0, which means no limit.
    app.add_option_function<double>(
           "--duration", [&o](double seconds) { o.durationMs = int64_t(seconds * 1000 + 0.5); },
           "stop after SECONDS of the input's video (a live camera: else Ctrl-C or SIGTERM stops it cleanly)")
        ->check(CLI::Range(0.001, 1e7))
        ->type_name("SECONDS");
    app.add_option_function<std::string>(
           "--reconnect",
           [&o](const std::string &v) {
               const size_t comma = v.find(',');
               const std::string seconds = v.substr(0, comma);
               // Starts from the current setting, so "5" alone keeps the default number of
               // attempts while "5,3" sets it to 3.
               uint64_t times = o.reconnectTimes;
               char *end = nullptr;
               const double delay = std::strtod(seconds.c_str(), &end);
               // An empty string needs its own test, because strtod then leaves end on the
               // terminator as if all had been read. The range is written as a negated "inside"
               // test so that NaN, which fails every comparison, is refused too.
               if (seconds.empty() || *end != '\0' || !(delay >= 0 && delay <= 3600) ||
                   (comma != std::string::npos && !ParseNumber(v.substr(comma + 1), 1000000, times)))
                   throw CLI::ValidationError("--reconnect",
                                              "wants SECONDS[,TIMES] (a delay up to 3600 s), not '" + v + "'");
               o.reconnect = true;
               o.reconnectDelayMs = int64_t(delay * 1000 + 0.5);
               o.reconnectTimes = unsigned(times);
           },
           "a live camera that goes away or goes quiet is connected again after SECONDS, up to TIMES attempts in "
           "a row (default 10; 0: without end), recording on into the same stream file")
        ->type_name("SECONDS[,TIMES]");
}

// The callbacks hold references to o and audio, so both must stay alive until the command line has
// been parsed.
void AddOptions(CLI::App &app, kp::Options &o, std::string &audio) {
    AddStreamOptions(app, o, audio);
    AddUserDataOptions(app, o);
    AddRawAndLiveOptions(app, o);
    app.add_flag("-q,--quiet", o.quiet, "no progress line and no summary line");
}

// The checks between options that CLI11 cannot make.
kt::Status Check(kp::Options &o, const std::string &audio) {
    using kt::Status;
    // The two are equal when both are missing or both are given; the message then tells these
    // cases apart by input alone.
    if (o.input.empty() == o.rawVideo.empty())
        return Status::Usage(o.input.empty() ? "give an INPUT recording (or --video FILE)"
                                             : "INPUT and --video exclude each other");
    if (!o.rawVideo.empty()) {
        o.rawAudio = audio;
        if (!o.rawAudio.empty() && o.rawCoder < 0) return Status::Usage("--audio FILE with --video needs --acoder");
        // These options count as given when they differ from their zero, empty or false defaults.
        if (o.audioRate || o.audioFrameMs || o.durationMs || !o.rtspTransport.empty() || o.reconnect)
            return Status::Usage(
                "--audio-rate, --audio-frame-ms, --duration, --rtsp-transport and --reconnect are for a recording, "
                "not for --video");
        // ReadAll reads standard input to its end, so a second reader would get nothing.
        if (o.rawVideo == "-" && o.rawAudio == "-") return Status::Usage("--video and --audio cannot both be stdin");
        return {};
    }
    if (o.rawCoder >= 0 || o.rawFrameSize >= 0)
        return Status::Usage("--acoder and --aframe-size go with --video; for a recording use --audio CODEC");
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    if (!o.rtspTransport.empty() && o.input.rfind("rtsp", 0) != 0)
        return Status::Usage("--rtsp-transport is for an rtsp:// input");
    if (o.reconnect && !kp::IsLive(o.input))
        return Status::Usage("--reconnect is for a live camera (rtsp://, udp://, srt://, ...)");
    // Stays empty when --audio was not given, so that the default can still be told from an
    // explicit g711a.
    o.audioCodec = audio;
    if (audio == "none") {
        if (o.audioRate || o.audioFrameMs)
            return Status::Usage("--audio-rate and --audio-frame-ms need audio, and --audio none packs none");
        return {};
    }
    // Without --audio the recording's sound becomes G.711 A-law, with all its limits.
    const std::string name = audio.empty() ? "g711a" : audio;
    const kp::CameraCodec *codec = kp::FindCameraCodec(name);
    if (!codec)
        return Status::Usage("--audio: unknown codec '" + audio + "' (want " + kp::CameraCodecNames() + "|none)");
    // An explicit 8000 is accepted, since it is the rate such a codec has anyway.
    if (codec->fixedRate && o.audioRate && o.audioRate != 8000)
        return Status::Usage("--audio-rate: " + name + (audio.empty() ? " (the default)" : "") +
                             " is decoded at 8000 Hz; only --audio aac takes another rate");
    // With a fixed number of samples the duration follows from the rate: 1024 samples at 16000 Hz
    // last 64 ms.
    if (codec->coder == 5 && o.audioFrameMs)
        return Status::Usage("--audio-frame-ms: aac frames hold 1024 samples each");
    return {};
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Builds a Kestrova stream file: the packets a camera sends, from a recording or raw streams.",
                 "kestrova-pack"};
    kt::SetUpApp(app);
    kp::Options o;
    std::string audio;
    AddOptions(app, o, audio);
    // A code of 0 or more ends the program here; a negative one lets it go on.
    if (const int code = kt::Parse(app, argc, argv); code >= 0) return code;
    kt::CatchStopSignals();
    kt::Status s = Check(o, audio);
    // Must follow Check, which fills in rawAudio, one of the inputs compared here. Each step runs
    // only while the status is still good, so the first failure is the one reported.
    if (s.Ok()) s = kt::CheckOutputs({o.input, o.rawVideo, o.rawAudio}, {o.output}, o.overwrite);
    // Check has made sure that exactly one of input and rawVideo is set, so testing one is enough
    // to choose the way in.
    if (s.Ok()) s = o.rawVideo.empty() ? kp::PackRecording(o) : kp::PackRaw(o);
    return kt::Finish("kestrova-pack", s);
}
