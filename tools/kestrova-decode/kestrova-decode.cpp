// kestrova-decode: feeds every packet of a Kestrova stream file to the
// module and writes what comes out: pictures (YUV4MPEG2 or raw), audio
// (WAV or raw), PNG snapshots, a contact sheet and a log of the user data.

#include "cli.h"
#include "decode.h"
#include "output.h"
#include "stop.h"

#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

namespace kd = kestrova::decode;
namespace kt = kestrova::tools;

namespace {

// Binds the options to fields of `o` and to `verbose` by reference. The values arrive only when
// the command line is parsed, so both must outlive the app's parsing.
void AddOptions(CLI::App &app, kd::Options &o, bool &verbose) {
    app.add_option("STREAM", o.input, "the stream file to decode (- for stdin)")->required();
    app.add_option("-o,--video-out", o.videoPath,
                   "pictures (and sound) as Matroska (.mkv) or NUT (.nut), pictures as YUV4MPEG2 (.y4m, or - for "
                   "stdout) or raw YUV 4:2:0 (.yuv); another name needs -f")
        ->type_name("VIDEO");
    // The check and the help text both come from the muxer table, so a row added there is accepted
    // here too.
    app.add_option("-f,--format", o.format, "the format of -o whatever its name (for a pipe)")
        ->check(CLI::IsMember(kd::MuxerNames()))
        ->type_name(kd::MuxerNameList());
    app.add_flag("--lossless", o.lossless, "pictures in Matroska or NUT as FFV1 instead of rawvideo");
    app.add_option("-a,--audio-out,--wav", o.audioPath, "decoded audio as WAV (.wav), else raw 16-bit PCM")
        ->type_name("AUDIO");
    kt::AddRepeatedOption(
        app, "--snapshot",
        [&o](const std::string &v) {
            kd::Snapshot s;
            // The last colon counts, so a path may hold colons itself: "a:b.png:12" is frame 12 to
            // "a:b.png".
            const size_t colon = v.rfind(':');
            const std::string tail = colon == std::string::npos ? "" : v.substr(colon + 1);
            // Only a tail of 1 to 18 digits is a frame number, which always fits 64 bits, so
            // stoull cannot throw. Any other tail stays part of the path: "shot.png:x" is then
            // refused below for not ending in .png.
            if (!tail.empty() && tail.find_first_not_of("0123456789") == std::string::npos && tail.size() < 19) {
                s.path = v.substr(0, colon);
                s.frame = std::stoull(tail);
            } else {
                s.path = v;
            }
            // The length of 5 asks for at least one character before ".png". "-:7" passes, as its
            // path is "-" by now.
            if (s.path != "-" && (s.path.size() < 5 || s.path.compare(s.path.size() - 4, 4, ".png") != 0))
                throw CLI::ValidationError("--snapshot", "wants FILE.png[:FRAME] (or -[:FRAME]), not '" + v + "'");
            // Kept in command-line order; one path may be given with several frames.
            o.snapshots.push_back(s);
        },
        "a picture as PNG: frame FRAME (counted from 0), else the middle one (repeatable)")
        ->type_name("FILE.png[:FRAME]");
    app.add_option("--contact-sheet", o.contactSheet, "16 evenly spaced frames with their numbers and times, as PNG")
        ->type_name("SHEET.png");
    app.add_option("--user-log", o.userLog, "one line for every change of the user-data text or values")
        ->type_name("FILE");
    app.add_option("--frame-log", o.frameLog,
                   "one line for every picture: number, packet, time, kind, size, damage, user data (CSV, or JSON "
                   "for .json)")
        ->type_name("FILE.csv|FILE.json");
    // Without the option, o.size stays {0, 0}.
    kt::AddSizeOption(app, "--size", o.size, "size to open the decoder with (default: the file header's)");
    app.add_flag("-q,--quiet", o.quiet, "no progress line and no summary");
    app.add_flag("--follow", o.follow,
                 "read a stream file that is still being written, as tail -F does (waiting for it to appear), until "
                 "Ctrl-C or SIGTERM");
    app.add_option("--module-log", o.moduleLog,
                   "the module's own log lines go to FILE (default: nowhere, or with -v "
                   "to standard error)")
        ->type_name("FILE");
    // Kept out of Options because main alone uses it, to direct the log lines before the run.
    app.add_flag("-v,--verbose", verbose, "the module's log lines on standard error (unless --module-log)");
    kt::AddOverwriteOptions(app, o.overwrite);
}

}  // namespace

// Parses first, then settles where log lines go, and only then starts the run, so that the
// environment and FFmpeg's log level are in place before decoding begins.
int main(int argc, char **argv) {
    CLI::App app{"Decodes a Kestrova stream file through the module, skipping and reporting damaged stretches.",
                 "kestrova-decode"};
    kt::SetUpApp(app);
    kd::Options o;
    bool verbose = false;
    AddOptions(app, o, verbose);
    // A negative code means go on; any other is the exit code, and the program ends before it has
    // touched the environment.
    if (const int code = kt::Parse(app, argc, argv); code >= 0) return code;
    // The logging library's own setting: where the module's lines go. A
    // BRANTEL_LOG_FILE of the caller's stands unless --module-log or -v.
    if (!o.moduleLog.empty()) setenv("BRANTEL_LOG_FILE", o.moduleLog == "-" ? "/dev/stdout" : o.moduleLog.c_str(), 1);
    else if (verbose) unsetenv("BRANTEL_LOG_FILE");
    else setenv("BRANTEL_LOG_FILE", "/dev/null", 0);
    // FFmpeg's messages from within the companion library (the same
    // libavutil as the tool's) are the module's too: only with -v.
    if (!verbose) av_log_set_level(AV_LOG_QUIET);
    // Before Run, so that a stop signal during decoding meets the handlers.
    kt::CatchStopSignals();
    return kt::Finish("kestrova-decode", kd::Run(o));
}
