/*
 * Turns a planar 4:2:0 picture into packed RGB with libswscale, and packed RGB into a PNG with
 * libavcodec. RgbImage is what the two functions share: YuvToRgb fills one, WritePng reads one row
 * by row. WritePng encodes the whole picture in memory before it opens the output, so an encoder
 * error leaves an existing file untouched.
 */
#include "png.h"

#include "av.h"
#include "files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrova::tools {

bool YuvToRgb(const uint8_t *yuv, int width, int height, int outWidth, int outHeight, RgbImage &out) {
    if (width < 2 || height < 2 || outWidth < 1 || outHeight < 1) return false;
    // At an unchanged size no luma sample has to be blended, so point sampling keeps it exact; any
    // other size is averaged by area.
    const int flags = (outWidth == width && outHeight == height) ? SWS_POINT : SWS_AREA;
    av::SwsPtr sws(sws_getContext(width, height, AV_PIX_FMT_YUV420P, outWidth, outHeight, AV_PIX_FMT_RGB24,
                                  flags | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    if (!sws) return false;
    // Odd sizes round down: a 5x5 picture has 25 luma bytes and chroma planes of 2x2, so U starts
    // at byte 25 and V at byte 29.
    const int cw = width / 2, ch = height / 2;
    const uint8_t *planes[4] = {yuv, yuv + size_t(width) * height, yuv + size_t(width) * height + size_t(cw) * ch,
                                nullptr};
    const int strides[4] = {width, cw, cw, 0};
    out = RgbImage(outWidth, outHeight, {0, 0, 0});
    uint8_t *dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    const int dstStrides[4] = {outWidth * 3, 0, 0, 0};
    // sws_scale returns the rows it wrote, so a short count is a failure too; by then `out` has
    // already been replaced.
    return sws_scale(sws.get(), planes, strides, 0, height, dst, dstStrides) == outHeight;
}

Status WritePng(const std::string &path, const RgbImage &image) {
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    av::CodecContextPtr ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    av::FramePtr frame(av_frame_alloc());
    av::PacketPtr packet(av_packet_alloc());
    if (!ctx || !frame || !packet) return Status::Failed(path + ": libavcodec has no PNG encoder");
    ctx->width = image.width;
    ctx->height = image.height;
    ctx->pix_fmt = AV_PIX_FMT_RGB24;
    // The encoder wants a time base even for a single picture; the value has no effect on the PNG.
    ctx->time_base = {1, 25};
    if (const int e = avcodec_open2(ctx.get(), codec, nullptr); e < 0)
        return Status::Failed(path + ": PNG encoder: " + av::ErrorText(e));
    frame->width = image.width;
    frame->height = image.height;
    frame->format = AV_PIX_FMT_RGB24;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return Status::Failed(path + ": out of memory");
    // Copied row by row because linesize may be larger than width * 3: libavutil pads rows for
    // alignment.
    for (int y = 0; y < image.height; ++y)
        std::memcpy(frame->data[0] + size_t(y) * frame->linesize[0], image.At(0, y), size_t(image.width) * 3);
    if (const int e = avcodec_send_frame(ctx.get(), frame.get()); e < 0)
        return Status::Failed(path + ": PNG encoder: " + av::ErrorText(e));
    if (const int e = avcodec_receive_packet(ctx.get(), packet.get()); e < 0)
        return Status::Failed(path + ": PNG encoder: " + av::ErrorText(e));
    ToolFile file;
    if (Status s = file.Open(path, "wb"); !s.Ok()) return s;
    // The file is closed even after a short write. Buffered bytes may fail only at Close, so its
    // status counts when fwrite succeeded.
    const bool written = std::fwrite(packet->data, 1, size_t(packet->size), file.Get()) == size_t(packet->size);
    const Status closed = file.Close();
    return written ? closed : Status::Failed(path + ": write failed");
}

}  // namespace kestrova::tools
