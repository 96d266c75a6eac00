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

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}

#include "deint_frames.h"
#include "media/av_owners.h"

namespace deint_bench {

class FfmpegDeint {
public:
    // filter: "yadif" or "bwdif". Ok() tells whether the graph and its input frames could be made.
    FfmpegDeint(const Size &s, const std::vector<Picture> &frames, const char *filter) {
        graph_.reset(avfilter_graph_alloc());
        out_.reset(av_frame_alloc());
        if (!graph_ || !out_) return;
        graph_->nb_threads = 1;
        AVFilterContext *deint = nullptr;
        const std::string srcArgs = "video_size=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
                                    ":pix_fmt=yuv420p:time_base=1/25";
        if (avfilter_graph_create_filter(&src_, avfilter_get_by_name("buffer"), "in", srcArgs.c_str(), nullptr,
                                         graph_.get()) < 0 ||
            avfilter_graph_create_filter(&deint, avfilter_get_by_name(filter), "deint", "mode=0:parity=tff:deint=all",
                                         nullptr, graph_.get()) < 0 ||
            avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                         graph_.get()) < 0 ||
            avfilter_link(src_, 0, deint, 0) < 0 || avfilter_link(deint, 0, sink_, 0) < 0 ||
            avfilter_graph_config(graph_.get(), nullptr) < 0)
            return;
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
        if (av_buffersrc_add_frame_flags(src_, in, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
        while (av_buffersink_get_frame(sink_, out_.get()) >= 0) av_frame_unref(out_.get());
        return true;
    }

private:
    struct GraphDeleter {
        void operator()(AVFilterGraph *g) const { avfilter_graph_free(&g); }
    };
    std::unique_ptr<AVFilterGraph, GraphDeleter> graph_;
    AVFilterContext *src_ = nullptr, *sink_ = nullptr;
    std::vector<kestrova::av::FramePtr> inputs_;
    kestrova::av::FramePtr out_;
    int64_t pts_ = 0;
    bool ok_ = false;
};

}  // namespace deint_bench

#endif
