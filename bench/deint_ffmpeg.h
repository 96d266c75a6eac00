// deint_ffmpeg.h -- FFmpeg's yadif or bwdif (mode 0: one frame out per
// frame, all frames deinterlaced, one thread) over deint_bench's test
// frames, a frame a call, for the benchmarks that time them beside ours.
#ifndef KESTROVA_BENCH_DEINT_FFMPEG_H
#define KESTROVA_BENCH_DEINT_FFMPEG_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deint_frames.h"
#include "deint_graph.h"
#include "media/av_owners.h"

namespace deint_bench {

class FfmpegDeint {
public:
    // filter: "yadif" or "bwdif". Ok() tells whether the graph and its input frames could be made.
    FfmpegDeint(const Size &s, const std::vector<Picture> &frames, const char *filter)
        : graph_(s.width, s.height, filter, "tff") {
        if (!graph_.Ok()) return;
        for (const Picture &p : frames) {
            kestrova::av::FramePtr frame(av_frame_alloc());
            if (!frame) return;
            frame->format = AV_PIX_FMT_YUV420P;
            frame->width = s.width;
            frame->height = s.height;
#ifdef AV_FRAME_FLAG_INTERLACED
            frame->flags |= AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST;
#else
            frame->interlaced_frame = 1;
            frame->top_field_first = 1;
#endif
            if (av_frame_get_buffer(frame.get(), 0) < 0) return;
            const std::vector<uint8_t> *planes[3] = {&p.y, &p.u, &p.v};
            for (int k = 0; k < 3; ++k) {
                const int32_t w = k == 0 ? s.width : s.width / 2, h = k == 0 ? s.height : s.height / 2;
                for (int32_t r = 0; r < h; ++r)
                    std::memcpy(frame->data[k] + size_t(r) * frame->linesize[k], planes[k]->data() + size_t(r) * w,
                                size_t(w));
            }
            inputs_.push_back(std::move(frame));
        }
        ok_ = true;
    }
    bool Ok() const { return ok_; }

    // Frame f of the frames through the filter, whatever comes out dropped; false when libavfilter refuses it.
    bool Frame(size_t f) {
        AVFrame *in = inputs_[f % inputs_.size()].get();
        in->pts = pts_++;
        return graph_.Feed(in) >= 0;
    }

private:
    bench_graph::DeintGraph graph_;
    std::vector<kestrova::av::FramePtr> inputs_;
    int64_t pts_ = 0;
    bool ok_ = false;
};

}  // namespace deint_bench

#endif
