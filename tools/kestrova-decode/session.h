// kestrova-decode's decoding session: what the module hands out for each
// packet and from the drain, into the outputs, the counts and the summary.
#ifndef KESTROVA_DECODE_SESSION_H
#define KESTROVA_DECODE_SESSION_H

#include "decode.h"
#include "framelog.h"
#include "kestrova/kestrova.h"
#include "output.h"
#include "progress.h"
#include "soundline.h"
#include "videocodec.h"
#include "wav.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::decode {

struct Counts {
    uint64_t packets = 0, damaged = 0, damagedBytes = 0, refused = 0;
    uint64_t pictures = 0, frames = 0, assembled = 0, drained = 0, otherSize = 0;
    uint64_t userChanges = 0;
    // Packets with an access unit, and what the pictures handed out account
    // for: a frame one access unit, an assembled frame of two fields two.
    uint64_t videoPackets = 0, accounted = 0;
};

// What the user data of the latest output says, and the log of its changes.
class UserData {
public:
    Status Open(const std::string &path);
    // True when the output's user data differs from the latest.
    Status See(const DecodeOutput &out, uint64_t frame, bool &changed);
    Status Close();
    // The latest values and text, the text escaped (tools/common/text.h).
    std::string Latest() const;

private:
    std::string path_;
    tools::ToolFile file_;
    std::string text_;
    uint32_t v1_ = 0, v2_ = 0;
};

// One stream file through the module, a step at a time: the caller reads
// the packets, calls Decode, and hands each output record here.
class Session {
public:
    // The outputs of o for a stream of info, the pictures of -o through
    // `muxer` (null: no -o); knownSize is the input's size in bytes (0: not
    // known, as for a pipe).
    Session(const Options &o, const Muxer *muxer, const sf::FileInfo &info, uint64_t knownSize);

    // Opens the outputs. firstSound, when not null, is the stream's first
    // packet with sound, found ahead, whose format a container names
    // before the first picture. lookedAhead: the whole stream was looked
    // through for it (else, on a pipe, a container holds its pictures back
    // for a while in case the sound begins after the first picture).
    Status Open(const sf::Packet *firstSound, bool lookedAhead = true);
    // A damaged stretch or a refused packet that the reader skipped.
    void Damage(const std::string &input, const sf::Damage &damage);
    // A packet and the record its Decode filled (picture: Decode gave 0);
    // afterDamage when a damaged stretch came before it, offset the bytes
    // read so far.
    Status Packet(const sf::Packet &packet, bool afterDamage, const DecodeOutput &out, bool picture, uint64_t offset);
    // A picture of a call: an assembled frame of two fields has 2H rows.
    // taken: it was written.
    Status Picture(const DecodeOutput &out, bool drained, bool &taken);
    // A picture that the drain handed out, as the module assembled it.
    Status DrainedPicture(const DecodeOutput &out);
    // Closes every output, whole.
    Status CloseOutputs();
    // The summary on standard error (unless quiet) and the run's result.
    Status Summary(uint32_t version, const std::string &replaced);

    const Counts &Counted() const { return c_; }
    // Access units that gave no picture: what the pictures handed out do
    // not account for (see docs/tools.md for the rule and its limits).
    uint64_t PicturesLost() const { return c_.videoPackets > c_.accounted ? c_.videoPackets - c_.accounted : 0; }

private:
    // Starts the video output, with sound when its format is known, and
    // hands it the pictures held back for it.
    Status StartOutput();
    // Every picture goes through here; `written` false: its size differs
    // from the first picture's, and it is only counted.
    Status Emit(const decode::Picture &p, const char *kind, const DecodeOutput &out, bool &written);
    Status SeeUserData(const DecodeOutput &out, bool taken);
    // The sound's format: what the audio library says the codec id decodes to.
    void LearnFormat(const sf::Packet &p);
    Status Sound(const uint8_t *pcm, size_t n);
    // Where the sound line hands the sound on.
    auto SoundSink() {
        return [this](const uint8_t *pcm, size_t n) { return Sound(pcm, n); };
    }

    const Options &o_;
    const sf::FileInfo info_;
    const uint64_t knownSize_;
    const Muxer *const muxer_;
    const bool container_;
    const int64_t frameMs_;

    std::unique_ptr<Output> video_;
    bool started_ = false;           // video_ has had Start
    uint32_t width_ = 0, rows_ = 0;  // the first picture's size, which every written one has
    tools::PcmWriter audio_;
    UserData user_;
    FrameLog frameLog_;
    PictureTaps taps_;
    tools::Progress progress_;
    SoundLine sound_;

    Counts c_;
    int audioCoder_ = -1;
    uint64_t soundBytes_ = 0;  // 16-bit PCM handed to the outputs
    tools::VideoCodec codec_ = tools::VideoCodec::Unknown;
    uint32_t streamWidth_ = 0, streamHeight_ = 0;  // what the first SPS declares
    int32_t rate_ = 8000, channels_ = 1;
    bool middle_ = false;
    bool soundLost_ = false;  // sound that a container started without sound streams cannot take
    // The container's pictures, held back while the sound may still begin.
    struct Held {
        std::vector<uint8_t> bytes;
        int64_t ms;
    };
    bool holdForSound_ = false;
    std::vector<Held> held_;
    size_t heldBytes_ = 0;
    int64_t firstMs_ = 0, lastMs_;
    bool damageSincePicture_ = false;
    uint64_t packetIndex_ = 0;
    // What CloseOutputs left for Summary: the snapshots' result and what they lacked.
    Status tapped_;
    std::vector<std::string> missing_;
};

}  // namespace kestrova::decode

#endif
