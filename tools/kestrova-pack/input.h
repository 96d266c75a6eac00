// kestrova-pack's way in for a recording: the input that libavformat opens
// and, for a live camera, the watch on it. A camera that goes away or sends
// nothing for 10 s ends the recording with the reason; with --reconnect it
// is opened again and recorded on, its times continuing those before.
#ifndef KESTROVA_PACK_INPUT_H
#define KESTROVA_PACK_INPUT_H

#include "av.h"
#include "pack.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kestrova::pack {

namespace av = tools::av;

class Input {
public:
    // Opens o.input (a file, "-" or a live URL) and reads its streams.
    Status Open(const Options &o);
    // The input as the packer sees it: its streams, their parameters and
    // time bases. For a live camera this is the first connection's,
    // whichever connection is being read.
    AVFormatContext *Context() const { return live_ ? shape_.get() : connection_.get(); }
    // The streams that are packed (audio -1: none) and the video's frame
    // rate. A live camera's other streams are skipped, and it is read ahead
    // to its first video packet with a time, so that the video stream's
    // start_time counts the packets before that one too.
    Status Use(int video, int audio, AVRational fps);
    // The next packet, as av_read_frame. A live camera's packets of the
    // used streams all have times: one without a time is placed a frame
    // step after the one before (the first ones before the first with a
    // time), on one time line across reconnections.
    int Read(AVPacket *packet);

    // The demuxer's name ("rtsp", "mov,mp4,m4a,3gp,3g2,mj2", ...).
    const char *FormatName() const { return formatName_; }
    bool Live() const { return live_; }
    // A live recording that ended by itself (the camera went away or sent
    // nothing) or lost part of its time to reconnections: what is missing,
    // for the summary and the status; empty otherwise.
    std::string Missing() const;
    // The summary's note on reconnections, or empty.
    std::string Reconnected() const;

private:
    using Clock = std::chrono::steady_clock;

    static int Interrupt(void *self);
    // A new connection to o.input, with its streams read; else why not.
    Status Connect(av::InputPtr &out);
    // Reads the connection's next packet into held_ or ready_.
    int Pull();
    // Times the packets held since a (re)connection and hands them on.
    void Resolve();
    // Puts a packet of the used streams on the continued time line.
    void Place(AVPacket *p);
    // The camera went away (`error`): connects again as --reconnect says;
    // false when the recording ends here.
    bool Reconnect(int error);
    // The connection's streams that are packed, by the packer's index.
    bool MapStreams();
    std::string Why(int error) const;
    void Say(const std::string &text) const;

    const Options *o_ = nullptr;
    bool live_ = false;
    const char *formatName_ = "";  // the demuxer's static name
    av::InputPtr connection_, shape_;
    int video_ = -1, audio_ = -1;
    sf::VideoCodec videoCodec_ = sf::VideoCodec::H264;
    std::vector<int> map_;  // a connection stream's index in shape_, or -1
    int64_t step_ = 1;      // the frame step in the video's time base

    bool pending_ = false;  // packets are held until the first video packet with a time
    bool first_ = true;     // the first connection
    std::deque<av::PacketPtr> held_, ready_;
    int64_t offsetUs_ = 0;                // added to the times of the current connection
    int64_t lastVideo_ = AV_NOPTS_VALUE;  // the latest video time handed on
    Clock::time_point lastData_{};        // the latest packet (or the start of a connection attempt)
    bool quiet_ = false;                  // the watch gave up on a silent camera
    int end_ = 0;                         // the error that ended the reading, once it ended
    int deferred_ = 0;                    // an error met while reading ahead, for Read

    std::string ended_;  // why the camera's recording ended by itself
    unsigned reconnections_ = 0;
    double missingSeconds_ = 0;
};

}  // namespace kestrova::pack

#endif
