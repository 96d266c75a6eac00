// kestrova-pack's options and its two ways in: a recording that libavformat
// opens, or raw streams for scripted use.
#ifndef KESTROVA_PACK_PACK_H
#define KESTROVA_PACK_PACK_H

#include "outputs.h"
#include "status.h"
#include "streamfile.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::pack {

using tools::Status;
namespace sf = streamfile;

// A user-data block for one access unit (--user-data N:V1:V2:TEXT).
struct UserDataAt {
    uint64_t unit;
    uint16_t value1, value2;
    std::string text;
};

struct Options {
    std::string input;   // a recording (INPUT)
    std::string output;  // -o
    tools::Overwrite overwrite = tools::Overwrite::Ask;
    uint32_t size[2] = {0, 0};
    uint32_t fpsNum = 0, fpsDen = 1;  // 0: from the input, else 25

    // Raw input: --video FILE, --audio FILE --acoder ID [--aframe-size N].
    std::string rawVideo;
    std::string rawAudio;
    int rawCoder = -1;
    int rawFrameSize = -1;

    // A recording's audio: --audio CODEC, --audio-rate, --audio-frame-ms.
    std::string audioCodec;  // empty: g711a when the input has audio
    int audioRate = 0;
    int audioFrameMs = 0;

    // User data.
    std::vector<UserDataAt> userData;
    bool userText = false;  // --user-text given
    std::string userTextFormat;
    uint16_t userValues[2] = {0, 0};
    uint64_t userEvery = 25;

    // A live input: --rtsp-transport, and --duration for any input.
    std::string rtspTransport;  // empty: libavformat's choice
    int64_t durationMs = 0;     // 0: to the end (or a stop)

    bool quiet = false;
};

// A stream file that is being written: a pack that fails after it was
// created removes it (a file that holds less than the input says is no
// result), unless it is kept. Damage does not fail a pack: what was packed
// is kept.
class PartialOutput {
public:
    explicit PartialOutput(std::string path) : path_(std::move(path)) {}
    PartialOutput(const PartialOutput &) = delete;
    PartialOutput &operator=(const PartialOutput &) = delete;
    ~PartialOutput() {
        if (created_ && !kept_) tools::RemoveOutput(path_);
    }
    // The file has been created (or replaced): from now on it is ours.
    void Created() { created_ = true; }
    // Keeps the file when the pack is done (damaged or not); hands the
    // status on.
    Status Keep(Status s) {
        kept_ = s.Ok() || s.Code() == tools::kExitDamaged;
        return s;
    }

private:
    std::string path_;
    bool created_ = false, kept_ = false;
};

// True for a URL of a live source (rtsp://, udp://, srt://, ...).
bool IsLive(const std::string &input);

// Puts the user data that the options give for access unit `index` into it
// (an H.264 SEI or an H.265 prefix SEI).
void AddUserData(const Options &o, uint64_t index, sf::VideoCodec codec, sf::Bytes &unit);

// The text of --user-text for an access unit: {frame} becomes its number.
std::string UserText(const std::string &format, uint64_t frame);

Status PackRaw(const Options &o);
Status PackRecording(const Options &o);

}  // namespace kestrova::pack

#endif
