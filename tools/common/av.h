// Owners for the FFmpeg objects of the tools: libavcodec's and libavutil's
// from media/av_owners.h, and those of libavformat, libswresample and
// libswscale.
#ifndef KESTROVA_TOOLS_AV_H
#define KESTROVA_TOOLS_AV_H

#include "media/av_owners.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

namespace kestrova::tools::av {

using kestrova::av::BsfPtr;
using kestrova::av::CodecContextPtr;
using kestrova::av::ErrorText;
using kestrova::av::FramePtr;
using kestrova::av::PacketPtr;

// avformat_close_input closes the input and frees the context. It wants the address of a pointer
// so it can null it; here that is the deleter's own parameter, and unique_ptr clears its copy
// itself.
struct InputClose {
    void operator()(AVFormatContext *f) const { avformat_close_input(&f); }
};
// swr_free also takes an address and nulls only the local parameter.
struct SwrFree {
    void operator()(SwrContext *s) const { swr_free(&s); }
};
// Unlike the two above, this call takes the pointer itself.
struct SwsFree {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};
// Frees the FIFO together with the samples still buffered in it.
struct FifoFree {
    void operator()(AVAudioFifo *f) const { av_audio_fifo_free(f); }
};

using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoFree>;

}  // namespace kestrova::tools::av

#endif
