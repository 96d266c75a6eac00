// kestrova-pack's main way in: a recording that libavformat opens, its
// H.264 video in Annex B form, its first audio stream encoded for a camera.

#include "audio_encoder.h"
#include "av.h"
#include "pack.h"

#include "progress.h"
#include "stop.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <optional>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace kestrova::pack {

namespace {

// The source's pixel format and its interlacing, as libavformat reads them.
std::string PixelFormatName(const AVCodecParameters *par) {
    const char *name = av_get_pix_fmt_name(AVPixelFormat(par->format));
    std::string text = name ? name : "an unknown pixel format";
    if (par->field_order == AV_FIELD_TT || par->field_order == AV_FIELD_TB) text += ", interlaced top field first";
    else if (par->field_order == AV_FIELD_BB || par->field_order == AV_FIELD_BT)
        text += ", interlaced bottom field first";
    return text;
}

// Video access units wait here until the audio of their time span is known.
class PacketQueue {
public:
    PacketQueue(const Options &o, sf::Writer &writer, CameraAudioEncoder *audio)
        : o_(o), writer_(writer), audio_(audio) {}

    struct Unit {
        sf::Bytes bytes;
        int64_t decodeMs;   // the packet's time span starts here: 0 for the first, then never back
        int64_t presentMs;  // the timestamp it carries
    };

    Status Add(Unit u) {
        units_.push_back(std::move(u));
        return Flush(false);
    }

    // Writes every unit whose time span is closed: the next unit's decoding
    // time is known, and no audio frame still to come starts before it.
    Status Flush(bool end) {
        constexpr size_t kMaxWaiting = 250;  // audio that lags this far goes into later packets
        while (!units_.empty()) {
            const bool closed = units_.size() >= 2;
            if (!end && !closed) return {};
            const int64_t spanEnd = closed ? units_[1].decodeMs : INT64_MAX;
            if (!end && audio_ && audio_->ClockMs() < spanEnd && units_.size() < kMaxWaiting) return {};
            if (Status s = Write(units_.front(), spanEnd); !s.Ok()) return s;
            units_.pop_front();
        }
        return {};
    }

    uint64_t Packets() const { return index_; }
    uint64_t AudioFrames() const { return audioFrames_; }

private:
    Status Write(Unit &u, int64_t spanEnd) {
        sf::Packet p;
        p.timestamp = static_cast<uint32_t>(std::clamp<int64_t>(u.presentMs, 0, 0xFFFFFFFEll) + 1);
        p.video = std::move(u.bytes);
        AddUserData(o_, index_, p.video);
        if (audio_) {
            p.audioCoder = audio_->Coder();
            auto &frames = audio_->Frames();
            size_t size = 0, count = 0;
            // The sound starts with the first picture, and its first frame
            // goes with the first packet (where a decoder places it), even
            // when that packet's span is empty (the first of two fields).
            for (; count < frames.size() && (frames[count].startMs < spanEnd || (index_ == 0 && count == 0)); ++count)
                size = std::max(size, frames[count].bytes.size());
            p.audioFrameSize = static_cast<uint16_t>(size);
            for (size_t k = 0; k < count; ++k) {
                frames.front().bytes.resize(size, 0);  // AAC frames, whose sizes vary, padded
                p.audio.push_back(std::move(frames.front().bytes));
                frames.pop_front();
            }
            audioFrames_ += count;
        }
        std::string error;
        if (!writer_.Write(p, error)) {
            if (!writer_.ReaderGone()) return Status::Failed("packet " + std::to_string(index_) + ": " + error);
            tools::RequestStop(SIGPIPE);  // what reads standard output went away: the recording ends
            return {};
        }
        ++index_;
        return {};
    }

    const Options &o_;
    sf::Writer &writer_;
    CameraAudioEncoder *audio_;
    std::deque<Unit> units_;
    uint64_t index_ = 0;
    uint64_t audioFrames_ = 0;
};

int64_t Ms(int64_t t, AVRational tb) { return av_rescale_q(t, tb, {1, 1000}); }

// libavformat's blocking calls give up once a stop is asked for.
int Interrupted(void *) { return tools::StopRequested() ? 1 : 0; }

// The progress line: what has been written so far.
std::string ProgressText(const PacketQueue &queue, const sf::Writer &writer, int64_t lastMs) {
    char text[160];
    std::snprintf(text, sizeof text, "%llu packets  %s  %.1f MB  %llu audio frames",
                  static_cast<unsigned long long>(queue.Packets()),
                  tools::Clock(double(std::max<int64_t>(lastMs, 0)) / 1000).c_str(), double(writer.Written()) / 1e6,
                  static_cast<unsigned long long>(queue.AudioFrames()));
    return text;
}

}  // namespace

bool IsLive(const std::string &input) {
    for (const char *scheme : {"rtsp://", "rtsps://", "udp://", "srt://", "rtp://", "rtmp://", "tcp://"})
        if (input.rfind(scheme, 0) == 0) return true;
    return false;
}

Status PackRecording(const Options &o) {
    av_log_set_level(AV_LOG_ERROR);
    const bool live = IsLive(o.input);
    if (live) avformat_network_init();
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) return Status::Failed("out of memory");
    raw->interrupt_callback = {Interrupted, nullptr};
    AVDictionary *options = nullptr;
    if (!o.rtspTransport.empty()) av_dict_set(&options, "rtsp_transport", o.rtspTransport.c_str(), 0);
    if (live) av_dict_set(&options, "timeout", "10000000", 0);  // 10 s without data ends the recording
    const std::string url = o.input == "-" ? "pipe:0" : o.input;
    const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return Status::Failed(o.input + ": " + av::ErrorText(opened));
    av::InputPtr in(raw);
    if (const int e = avformat_find_stream_info(in.get(), nullptr); e < 0)
        return Status::Failed(o.input + ": " + av::ErrorText(e));

    int video = -1, audio = -1;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVCodecParameters *par = in->streams[i]->codecpar;
        if (video < 0 && par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id == AV_CODEC_ID_H264) video = int(i);
        if (audio < 0 && par->codec_type == AVMEDIA_TYPE_AUDIO) audio = int(i);
    }
    if (video < 0) return Status::Failed(o.input + ": no H.264 video stream");
    AVStream *vs = in->streams[video];

    const CameraCodec *codec = nullptr;
    if (o.audioCodec != "none") {
        codec = FindCameraCodec(o.audioCodec.empty() ? "g711a" : o.audioCodec);
        if (audio < 0) {
            if (!o.audioCodec.empty() && !o.quiet)
                std::fprintf(stderr, "kestrova-pack: %s has no audio stream; packing the video alone\n",
                             o.input.c_str());
            codec = nullptr;
        }
    }
    // Times count from the video's first frame; where the input does not
    // say when that is (a live stream may not), from its first packet, and
    // sound before that is left out.
    std::optional<int64_t> originMs;
    if (vs->start_time != AV_NOPTS_VALUE) originMs = Ms(vs->start_time, vs->time_base);
    else if (in->start_time != AV_NOPTS_VALUE) originMs = in->start_time / 1000;
    std::optional<CameraAudioEncoder> encoder;
    if (codec) {
        encoder.emplace();
        if (Status s = encoder->Open(in->streams[audio], *codec, o.audioRate, o.audioFrameMs, originMs.value_or(0));
            !s.Ok())
            return s;
    }

    const AVBitStreamFilter *filter = av_bsf_get_by_name("h264_mp4toannexb");
    AVBSFContext *bsfRaw = nullptr;
    if (!filter || av_bsf_alloc(filter, &bsfRaw) < 0)
        return Status::Failed("libavcodec has no h264_mp4toannexb filter");
    av::BsfPtr bsf(bsfRaw);
    avcodec_parameters_copy(bsf->par_in, vs->codecpar);
    bsf->time_base_in = vs->time_base;
    if (const int e = av_bsf_init(bsf.get()); e < 0)
        return Status::Failed(o.input + ": h264_mp4toannexb: " + av::ErrorText(e));

    AVRational fps = vs->avg_frame_rate.num > 0 && vs->avg_frame_rate.den > 0 ? vs->avg_frame_rate : vs->r_frame_rate;
    if (o.fpsNum) fps = {int(o.fpsNum), int(o.fpsDen)};
    if (fps.num <= 0 || fps.den <= 0 || fps.num / fps.den > 1000) fps = {25, 1};
    uint32_t width = o.size[0], height = o.size[1];
    if (width == 0) {
        width = uint32_t(std::max(vs->codecpar->width, 0));
        height = uint32_t(std::max(vs->codecpar->height, 0));
    }
    sf::Writer writer;
    std::string error;
    // A live recording and a pipe hand on every packet at once, for a reader
    // that follows.
    if (!writer.Open(o.output, {width, height, uint32_t(fps.num), uint32_t(fps.den)}, error,
                     live || o.output == "-" || o.input == "-"))
        return Status::Failed(error);
    PacketQueue queue(o, writer, encoder ? &*encoder : nullptr);
    tools::Progress progress(!o.quiet && tools::IsTerminal(stderr));

    av::PacketPtr pkt(av_packet_alloc()), annexb(av_packet_alloc());
    if (!pkt || !annexb) return Status::Failed("out of memory");
    uint64_t units = 0, damaged = 0;
    int64_t lastMs = 0;
    bool enough = false;  // --duration reached
    const int64_t frameMs = int64_t{1000} * fps.den / fps.num;
    // The packets' decoding clock, which shares the audio frames out among
    // them: 0 at the first packet, then the DTS from there where it goes
    // forward, else a frame step on (Matroska gives no DTS of its own). It
    // does not place the sound: that starts with the first packet.
    std::optional<int64_t> firstDtsMs;
    int64_t decodeMs = -1;
    auto takeVideo = [&]() -> Status {
        while (av_bsf_receive_packet(bsf.get(), annexb.get()) == 0) {
            if (annexb->flags & AV_PKT_FLAG_CORRUPT) ++damaged;
            const int64_t ts = annexb->pts != AV_NOPTS_VALUE ? annexb->pts : annexb->dts;
            if (!originMs) {
                originMs = ts == AV_NOPTS_VALUE ? 0 : Ms(ts, vs->time_base);
                if (encoder) encoder->SetOrigin(*originMs);
            }
            const int64_t present = ts == AV_NOPTS_VALUE ? int64_t(units) * frameMs : Ms(ts, vs->time_base) - *originMs;
            int64_t decode = decodeMs < 0 ? 0 : decodeMs + frameMs;
            if (annexb->dts != AV_NOPTS_VALUE) {
                if (!firstDtsMs) firstDtsMs = Ms(annexb->dts, vs->time_base);
                const int64_t d = Ms(annexb->dts, vs->time_base) - *firstDtsMs;
                if (decodeMs < 0 || d > decodeMs) decode = decodeMs < 0 ? 0 : d;
            }
            if (o.durationMs > 0 && present >= o.durationMs) {
                enough = true;
                av_packet_unref(annexb.get());
                continue;
            }
            lastMs = std::max(lastMs, present);
            decodeMs = decode;
            // One packet per access unit: a packet of two field pictures gives two.
            for (sf::Bytes &u : sf::SplitAccessUnits(annexb->data, size_t(annexb->size))) {
                ++units;
                if (Status s = queue.Add({std::move(u), decode, present}); !s.Ok()) return s;
            }
            av_packet_unref(annexb.get());
            progress.Show(ProgressText(queue, writer, lastMs));
        }
        return {};
    };
    int read = 0;
    while (!enough && !tools::StopRequested() && (read = av_read_frame(in.get(), pkt.get())) >= 0) {
        Status s;
        if (pkt->stream_index == video) {
            if (av_bsf_send_packet(bsf.get(), pkt.get()) < 0) ++damaged;
            s = takeVideo();
        } else if (encoder && originMs && pkt->stream_index == audio) {
            s = encoder->Decode(pkt.get());
            if (s.Ok()) s = queue.Flush(false);
        }
        av_packet_unref(pkt.get());
        if (!s.Ok()) return s;
    }
    // A read error (not the end, not a stop): what came before is packed.
    const bool stopped = tools::StopRequested() || read == AVERROR_EXIT;
    if (read < 0 && read != AVERROR_EOF && !stopped) ++damaged;
    av_bsf_send_packet(bsf.get(), nullptr);
    if (Status s = takeVideo(); !s.Ok()) return s;
    if (encoder)
        if (Status s = encoder->Finish(); !s.Ok()) return s;
    if (Status s = queue.Flush(true); !s.Ok()) return s;
    progress.Clear();
    if (!writer.Close(error)) return Status::Failed(error);
    if (units == 0) return Status::Failed(o.input + ": the H.264 stream has no access units");
    for (const UserDataAt &u : o.userData)
        if (u.unit >= units) {
            // Known only now: the output, which lacks what was asked for, goes.
            tools::RemoveOutput(o.output);
            return Status::Usage("--user-data for access unit " + std::to_string(u.unit) + ", but the stream has " +
                                 std::to_string(units) + "; " + o.output + " is not written");
        }
    if (encoder) damaged += encoder->Errors();
    if (!o.quiet) {
        std::fprintf(stderr, "kestrova-pack: %llu packets, %ux%u at %d/%d fps from %s",
                     static_cast<unsigned long long>(queue.Packets()), width, height, fps.num, fps.den,
                     PixelFormatName(vs->codecpar).c_str());
        if (encoder)
            std::fprintf(stderr, ", %llu audio frames of %d samples (%s, codec id %d, %d Hz)",
                         static_cast<unsigned long long>(queue.AudioFrames()), encoder->FrameSamples(), codec->name,
                         codec->coder, encoder->Rate());
        std::fprintf(stderr, " -> %s", o.output.c_str());
        if (stopped)
            std::fprintf(stderr, " (stopped by %s)",
                         tools::StopSignal() == SIGTERM   ? "SIGTERM"
                         : tools::StopSignal() == SIGPIPE ? "the reader of standard output, which went away"
                                                          : "Ctrl-C");
        else if (enough) std::fprintf(stderr, " (--duration reached)");
        std::fprintf(stderr, "\n");
    }
    if (damaged)
        return Status::Fail(tools::kExitDamaged, o.input + ": " + std::to_string(damaged) +
                                                     " damaged input packet(s) left out or concealed");
    return {};
}

}  // namespace kestrova::pack
