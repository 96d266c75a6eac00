// deint_graph.h -- FFmpeg's yadif or bwdif as the benchmarks run it beside ours: a libavfilter graph of
// the filter alone in mode 0 (one frame out per frame, every frame deinterlaced) on one thread, between
// a buffer source of yuv420p frames and a buffer sink.
#ifndef KESTROVA_BENCH_DEINT_GRAPH_H
#define KESTROVA_BENCH_DEINT_GRAPH_H

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}

#include "media/av_owners.h"

namespace bench_graph {

class DeintGraph {
public:
    // filter: "yadif" or "bwdif"; parity: the filter's field order ("tff", "auto"). Ok() tells whether
    // the graph could be made.
    DeintGraph(int32_t width, int32_t height, const char *filter, const char *parity) {
        graph_.reset(avfilter_graph_alloc());
        out_.reset(av_frame_alloc());
        if (!graph_ || !out_) return;
        graph_->nb_threads = 1;
        const std::string srcArgs =
            "video_size=" + std::to_string(width) + "x" + std::to_string(height) + ":pix_fmt=yuv420p:time_base=1/25";
        const std::string deintArgs = std::string("mode=0:parity=") + parity + ":deint=all";
        AVFilterContext *deint = nullptr;
        ok_ = avfilter_graph_create_filter(&src_, avfilter_get_by_name("buffer"), "in", srcArgs.c_str(), nullptr,
                                           graph_.get()) >= 0 &&
              avfilter_graph_create_filter(&deint, avfilter_get_by_name(filter), "deint", deintArgs.c_str(), nullptr,
                                           graph_.get()) >= 0 &&
              avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                           graph_.get()) >= 0 &&
              avfilter_link(src_, 0, deint, 0) >= 0 && avfilter_link(deint, 0, sink_, 0) >= 0 &&
              avfilter_graph_config(graph_.get(), nullptr) >= 0;
    }
    bool Ok() const { return ok_; }

    // A frame through the filter (the caller keeps its reference), what comes out dropped: the frames that
    // came out, or -1 when libavfilter refuses it.
    int Feed(AVFrame *in) {
        if (av_buffersrc_add_frame_flags(src_, in, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return -1;
        int frames = 0;
        while (av_buffersink_get_frame(sink_, out_.get()) >= 0) {
            ++frames;
            av_frame_unref(out_.get());
        }
        return frames;
    }

private:
    struct GraphDeleter {
        void operator()(AVFilterGraph *g) const { avfilter_graph_free(&g); }
    };
    std::unique_ptr<AVFilterGraph, GraphDeleter> graph_;
    kestrova::av::FramePtr out_;
    AVFilterContext *src_ = nullptr, *sink_ = nullptr;
    bool ok_ = false;
};

}  // namespace bench_graph

#endif
