// kestrova-decode's sound on the pictures' time line.
#ifndef KESTROVA_DECODE_SOUNDLINE_H
#define KESTROVA_DECODE_SOUNDLINE_H

#include "status.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova::decode {

using tools::Status;

// The sound on the pictures' time line: it starts where the first picture
// starts. Sound that begins later is preceded by silence; sound from before
// the first picture is left out. Until the first picture is out, the sound
// waits here.
//
// Sound that comes with the stream's first packet starts at that packet's
// timestamp (kestrova-pack starts the sound there, with silence up to where
// the recording's sound begins). Sound that begins later is placed by the
// pictures: a packet's sound starts at its decoding time, and the picture
// that the same call hands out is the one presented then (the decoder holds
// back as many pictures as the stream reorders). Such sound that begins
// before the first picture is out starts a frame step earlier for every
// call still to go until then.
class SoundLine {
public:
    // The sound's first sample came with the call that handed out a picture
    // presented at `ms`.
    void BeginAt(int64_t ms) {
        if (begun_) return;
        begun_ = true;
        startMs_ = ms;
    }
    // ... with call `call`, before any picture was out.
    void BeginBefore(uint64_t call) {
        if (begun_) return;
        begun_ = early_ = true;
        call_ = call;
    }
    bool Begun() const { return begun_; }
    // The first picture, presented at `ms`, came with call `call`; the
    // sound is `rate` Hz with `channels`, the stream's frame step `frameMs`.
    void FirstPicture(int64_t ms, uint64_t call, int64_t frameMs, uint32_t rate, uint32_t channels) {
        if (picture_) return;
        picture_ = true;
        pictureMs_ = ms;
        pictureCall_ = call;
        frameMs_ = frameMs;
        rate_ = rate;
        frameBytes_ = 2 * size_t(channels);
    }
    // The sound's format, once it is known (its first packet may come after
    // the first picture); the silence before it is counted in it.
    void Format(uint32_t rate, uint32_t channels) {
        if (aligned_) return;
        rate_ = rate;
        frameBytes_ = 2 * size_t(channels);
    }
    // Sound after what came before.
    template <typename Sink>
    Status Add(const uint8_t *pcm, size_t n, Sink &&sink) {
        held_.insert(held_.end(), pcm, pcm + n);
        return Flush(sink);
    }
    // Hands on what is due: nothing before the first picture and the sound.
    template <typename Sink>
    Status Flush(Sink &&sink) {
        if (!picture_ || !begun_) return {};
        if (!aligned_) {
            aligned_ = true;
            if (early_) startMs_ = pictureMs_ - int64_t(pictureCall_ - call_) * frameMs_;
            const int64_t offset = (startMs_ - pictureMs_) * int64_t(rate_) / 1000;  // samples
            if (offset > 0) {
                const std::vector<uint8_t> silence(size_t(offset) * frameBytes_, 0);
                if (Status s = sink(silence.data(), silence.size()); !s.Ok()) return s;
                leadingSilenceMs_ = startMs_ - pictureMs_;
            } else if (offset < 0) {
                dropLeft_ = size_t(-offset) * frameBytes_;
                droppedMs_ = pictureMs_ - startMs_;
            }
        }
        const size_t drop = std::min(dropLeft_, held_.size());
        dropLeft_ -= drop;
        const Status s = sink(held_.data() + drop, held_.size() - drop);
        held_.clear();
        return s;
    }
    // At the end: without any picture the sound goes out as it came.
    template <typename Sink>
    Status End(Sink &&sink) {
        if (!picture_) {
            const Status s = sink(held_.data(), held_.size());
            held_.clear();
            return s;
        }
        return Flush(sink);
    }
    int64_t LeadingSilenceMs() const { return leadingSilenceMs_; }
    int64_t DroppedMs() const { return droppedMs_; }

private:
    bool begun_ = false, early_ = false, picture_ = false, aligned_ = false;
    uint64_t call_ = 0, pictureCall_ = 0;
    int64_t startMs_ = 0, pictureMs_ = 0, frameMs_ = 40, leadingSilenceMs_ = 0, droppedMs_ = 0;
    uint32_t rate_ = 8000;
    size_t frameBytes_ = 2, dropLeft_ = 0;
    std::vector<uint8_t> held_;
};

}  // namespace kestrova::decode

#endif
