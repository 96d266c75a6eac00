// kestrova-pack's main way in: a recording that libavformat opens, its
// H.264 or H.265 video in Annex B form, its first audio stream encoded for a
// camera.

#include "audio_encoder.h"
#include "av.h"
#include "input.h"
#include "pack.h"
#include "picture_order.h"

#include "progress.h"
#include "stop.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

// The codec and its profile: "H.264 High", "H.265 Main 10".
std::string CodecText(const AVCodecParameters *par) {
    std::string text = par->codec_id == AV_CODEC_ID_HEVC ? "H.265" : "H.264";
    if (const char *profile = avcodec_profile_name(par->codec_id, par->profile)) text += std::string(" ") + profile;
    return text;
}

// Video access units wait here until the audio of their time span is known.
class PacketQueue {
public:
    PacketQueue(const Options &o, sf::VideoCodec codec, sf::Writer &writer, CameraAudioEncoder *audio)
        : o_(o), codec_(codec), writer_(writer), audio_(audio) {}

    static constexpr int64_t kNotYet = INT64_MIN;  // a presentation time still to be found
    struct Unit {
        sf::Bytes bytes;
        int64_t decodeMs;   // the packet's time span starts here: 0 for the first, then never back
        int64_t presentMs;  // the timestamp it carries, or kNotYet
    };

    Status Add(Unit u) {
        units_.push_back(std::move(u));
        ++added_;
        return Flush(false);
    }

    // The presentation time of the access unit added as number `unit`
    // (from 0), when it is still waiting.
    void SetPresentation(uint64_t unit, int64_t ms) {
        const uint64_t front = added_ - units_.size();
        if (unit >= front && unit < added_) units_[size_t(unit - front)].presentMs = ms;
    }

    // Writes every unit whose time span is closed: the next unit's decoding
    // time is known, and no audio frame still to come starts before it.
    Status Flush(bool end) {
        constexpr size_t kMaxWaiting = 250;  // audio that lags this far goes into later packets
        while (!units_.empty()) {
            const bool closed = units_.size() >= 2;
            if (!end && (!closed || units_.front().presentMs == kNotYet)) return {};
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
        const int64_t present = u.presentMs == kNotYet ? u.decodeMs : u.presentMs;
        p.timestamp = static_cast<uint32_t>(std::clamp<int64_t>(present, 0, 0xFFFFFFFEll) + 1);
        p.video = std::move(u.bytes);
        AddUserData(o_, index_, codec_, p.video);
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
    sf::VideoCodec codec_;
    sf::Writer &writer_;
    CameraAudioEncoder *audio_;
    std::deque<Unit> units_;
    uint64_t added_ = 0;
    uint64_t index_ = 0;
    uint64_t audioFrames_ = 0;
};

// Damage that the demuxer only logs, reading on or ending as if at the end:
// MP4's "partial file", Matroska's "File ended prematurely". Its error lines
// about the input that is watched are counted (and shown as before).
std::atomic<const void *> watchedInput{nullptr};
std::atomic<uint64_t> demuxerErrors{0};

void CountDemuxerErrors(void *avcl, int level, const char *format, va_list args) {
    if (level <= AV_LOG_ERROR && avcl && avcl == watchedInput.load()) ++demuxerErrors;
    av_log_default_callback(avcl, level, format, args);
}

// While it lives, the demuxer's errors about one input are counted.
class DemuxerErrors {
public:
    explicit DemuxerErrors(const AVFormatContext *input) {
        demuxerErrors = 0;
        watchedInput = input;
        av_log_set_callback(CountDemuxerErrors);
    }
    DemuxerErrors(const DemuxerErrors &) = delete;
    DemuxerErrors &operator=(const DemuxerErrors &) = delete;
    ~DemuxerErrors() {
        av_log_set_callback(av_log_default_callback);
        watchedInput = nullptr;
    }
    uint64_t Count() const { return demuxerErrors; }
};

// An MPEG-TS file whose size is no whole number of transport packets was
// cut inside its last one (its last PES packet, of no declared length,
// ends without a word from the demuxer).
bool CutTransportStream(const AVFormatContext *in) {
    if (std::strcmp(in->iformat->name, "mpegts") != 0 || !in->pb || !(in->pb->seekable & AVIO_SEEKABLE_NORMAL))
        return false;
    const int64_t size = avio_size(in->pb);
    return size > 0 && size % 188 != 0 && size % 192 != 0 && size % 204 != 0;
}

int64_t Ms(int64_t t, AVRational tb) { return av_rescale_q(t, tb, {1, 1000}); }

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
    Input input;
    if (Status s = input.Open(o); !s.Ok()) return s;
    AVFormatContext *const in = input.Context();

    int video = -1, audio = -1;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVCodecParameters *par = in->streams[i]->codecpar;
        if (video < 0 && par->codec_type == AVMEDIA_TYPE_VIDEO &&
            (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC))
            video = int(i);
        if (audio < 0 && par->codec_type == AVMEDIA_TYPE_AUDIO) audio = int(i);
    }
    if (video < 0) return Status::Failed(o.input + ": no H.264 or H.265 video stream");
    AVStream *vs = in->streams[video];
    const sf::VideoCodec codec =
        vs->codecpar->codec_id == AV_CODEC_ID_HEVC ? sf::VideoCodec::H265 : sf::VideoCodec::H264;
    // A raw Annex B stream has no timestamps: its pictures are placed on the
    // frame clock in presentation order, from their picture order counts.
    const bool rawStream = std::strcmp(input.FormatName(), "h264") == 0 || std::strcmp(input.FormatName(), "hevc") == 0;
    // Where an H.264 SPS does not bound reordering, the depth that
    // libavformat's probe found is written into it, so that a decoder
    // without a probe of its own loses no picture while it learns it.
    // (An H.265 SPS always bounds it.)
    const uint32_t reorderDepth =
        codec == sf::VideoCodec::H264 ? uint32_t(std::clamp(vs->codecpar->video_delay, 0, 16)) : 0;
    AVRational fps = vs->avg_frame_rate.num > 0 && vs->avg_frame_rate.den > 0 ? vs->avg_frame_rate : vs->r_frame_rate;
    if (o.fpsNum) fps = {int(o.fpsNum), int(o.fpsDen)};
    if (fps.num <= 0 || fps.den <= 0 || fps.num / fps.den > 1000) fps = {25, 1};
    if (Status s = input.Use(video, audio, fps); !s.Ok()) return s;

    const CameraCodec *audioCodec = nullptr;
    if (o.audioCodec != "none") {
        audioCodec = FindCameraCodec(o.audioCodec.empty() ? "g711a" : o.audioCodec);
        if (audio < 0) {
            if (!o.audioCodec.empty() && !o.quiet)
                std::fprintf(stderr, "kestrova-pack: %s has no audio stream; packing the video alone\n",
                             o.input.c_str());
            audioCodec = nullptr;
        }
    }
    // Times count from the video's first frame; where the input does not
    // say when that is (a live stream may not), from its first packet, and
    // sound before that is left out.
    std::optional<int64_t> originMs;
    if (vs->start_time != AV_NOPTS_VALUE) originMs = Ms(vs->start_time, vs->time_base);
    else if (in->start_time != AV_NOPTS_VALUE) originMs = in->start_time / 1000;
    std::optional<CameraAudioEncoder> encoder;
    if (audioCodec) {
        encoder.emplace();
        if (Status s =
                encoder->Open(in->streams[audio], *audioCodec, o.audioRate, o.audioFrameMs, originMs.value_or(0));
            !s.Ok())
            return s;
    }

    // Parameter sets before every random-access picture, Annex B input left
    // as it is.
    const char *filterName = codec == sf::VideoCodec::H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb";
    const AVBitStreamFilter *filter = av_bsf_get_by_name(filterName);
    AVBSFContext *bsfRaw = nullptr;
    if (!filter || av_bsf_alloc(filter, &bsfRaw) < 0)
        return Status::Failed(std::string("libavcodec has no ") + filterName + " filter");
    av::BsfPtr bsf(bsfRaw);
    avcodec_parameters_copy(bsf->par_in, vs->codecpar);
    bsf->time_base_in = vs->time_base;
    if (const int e = av_bsf_init(bsf.get()); e < 0)
        return Status::Failed(o.input + ": " + filterName + ": " + av::ErrorText(e));
    // Room for every picture that may be shown before the one decoded
    // first: the largest DPB, in fields.
    constexpr size_t kMaxReorder = 33;
    PictureOrder order;
    if (rawStream && !order.Open(codec, kMaxReorder)) return Status::Failed("libavcodec has no H.264 parser");

    // Field-coded H.265 has a picture per field, and libavformat gives the
    // field's size and rate; the file header gives the frames that the
    // module assembles from pairs of them. (A live camera's packets are
    // still placed a field apart: each carries one field.)
    const bool fieldPictures = codec == sf::VideoCodec::H265 && bsf->par_out->extradata &&
                               sf::CodesFieldsAsPictures(bsf->par_out->extradata, size_t(bsf->par_out->extradata_size));
    if (fieldPictures && !o.fpsNum) fps = av_mul_q(fps, {1, 2});
    uint32_t width = o.size[0], height = o.size[1];
    if (width == 0) {
        width = uint32_t(std::max(vs->codecpar->width, 0));
        height = uint32_t(std::max(vs->codecpar->height, 0)) * (fieldPictures ? 2 : 1);
    }
    // The clock of the pictures, where the input has no timestamps.
    const AVRational pictureRate = fieldPictures ? av_mul_q(fps, {2, 1}) : fps;
    PartialOutput partial(o.output);  // after the writer: removed once it is closed
    sf::Writer writer;
    std::string error;
    // A live recording and a pipe hand on every packet at once, for a reader
    // that follows.
    if (!writer.Open(o.output, {width, height, uint32_t(fps.num), uint32_t(fps.den)}, error,
                     live || o.output == "-" || o.input == "-"))
        return Status::Failed(error);
    // A recording of a file can be made again; a live one cannot, and what
    // it recorded before a failure is kept.
    if (!live) partial.Created();
    PacketQueue queue(o, codec, writer, encoder ? &*encoder : nullptr);
    tools::Progress progress(!o.quiet && tools::IsTerminal(stderr));

    av::PacketPtr pkt(av_packet_alloc()), annexb(av_packet_alloc());
    if (!pkt || !annexb) return Status::Failed("out of memory");
    uint64_t units = 0, damaged = 0, bounded = 0;
    int64_t lastMs = 0;
    bool enough = false;  // --duration reached
    auto frameTime = [&pictureRate](uint64_t n) {
        return av_rescale(int64_t(n), int64_t{1000} * pictureRate.den, pictureRate.num);
    };
    // Presentation times that the picture order has found.
    auto placePictures = [&]() {
        for (const PictureOrder::Placed &p : order.Take()) queue.SetPresentation(p.unit, frameTime(p.rank));
    };
    // The packets' decoding clock, which shares the audio frames out among
    // them: 0 at the first packet, then the DTS from there where it goes
    // forward, else a frame step on (Matroska gives no DTS of its own). It
    // does not place the sound: that starts with the first packet.
    std::optional<int64_t> firstDtsMs;
    int64_t decodeMs = -1;
    auto takeVideo = [&]() -> Status {
        for (;;) {
            const int got = av_bsf_receive_packet(bsf.get(), annexb.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
            if (got < 0) {
                ++damaged;  // an access unit that the filter refuses (a damaged NAL length) is left out
                continue;
            }
            if (annexb->flags & AV_PKT_FLAG_CORRUPT) ++damaged;
            const int64_t ts = annexb->pts != AV_NOPTS_VALUE ? annexb->pts : annexb->dts;
            if (!originMs) {
                originMs = ts == AV_NOPTS_VALUE ? 0 : Ms(ts, vs->time_base);
                if (encoder) encoder->SetOrigin(*originMs);
            }
            int64_t decode = decodeMs < 0 ? 0 : decodeMs + frameTime(1);
            if (rawStream) {
                decode = frameTime(units);
            } else if (annexb->dts != AV_NOPTS_VALUE) {
                if (!firstDtsMs) firstDtsMs = Ms(annexb->dts, vs->time_base);
                const int64_t d = Ms(annexb->dts, vs->time_base) - *firstDtsMs;
                if (decodeMs < 0 || d > decodeMs) decode = decodeMs < 0 ? 0 : d;
            }
            const int64_t present = rawStream              ? decode
                                    : ts == AV_NOPTS_VALUE ? frameTime(units)
                                                           : Ms(ts, vs->time_base) - *originMs;
            if (o.durationMs > 0 && present >= o.durationMs) {
                enough = true;
                av_packet_unref(annexb.get());
                continue;
            }
            lastMs = std::max(lastMs, present);
            decodeMs = decode;
            // One packet per access unit: a packet of two field pictures gives two.
            for (sf::Bytes &u : sf::SplitAccessUnits(annexb->data, size_t(annexb->size), codec)) {
                if (reorderDepth > 0) bounded += uint64_t(sf::BoundReordering(u, reorderDepth));
                if (codec == sf::VideoCodec::H265) sf::ParameterSetsFirst(u);
                const uint64_t unit = units++;
                if (!rawStream) {
                    if (Status s = queue.Add({std::move(u), decode, present}); !s.Ok()) return s;
                    continue;
                }
                order.Add(u);
                if (Status s = queue.Add({std::move(u), frameTime(unit), PacketQueue::kNotYet}); !s.Ok()) return s;
                // What the order has placed (this unit too, perhaps) may go out.
                placePictures();
                if (Status s = queue.Flush(false); !s.Ok()) return s;
            }
            av_packet_unref(annexb.get());
            progress.Show(ProgressText(queue, writer, lastMs));
        }
    };
    std::optional<DemuxerErrors> errors;
    if (!live) errors.emplace(in);
    int read = 0;
    while (!enough && !tools::StopRequested() && (read = input.Read(pkt.get())) >= 0) {
        Status s;
        if (pkt->stream_index == audio && (pkt->flags & AV_PKT_FLAG_CORRUPT)) ++damaged;  // cut short, as video is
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
    // The demuxer's own error lines count (a read error that it logged
    // counts once); a live camera's end is said below, with what is missing.
    const uint64_t logged = errors ? errors->Count() : 0;
    if (read < 0 && read != AVERROR_EOF && !stopped && !live && logged == 0) ++damaged;
    damaged += logged;
    if (!live && CutTransportStream(in)) ++damaged;
    av_bsf_send_packet(bsf.get(), nullptr);
    if (Status s = takeVideo(); !s.Ok()) return s;
    if (rawStream) {
        order.Finish();
        placePictures();
    }
    if (encoder)
        if (Status s = encoder->Finish(); !s.Ok()) return s;
    if (Status s = queue.Flush(true); !s.Ok()) return s;
    progress.Clear();
    if (!writer.Close(error)) return Status::Failed(error);
    if (units == 0) {
        // MP4 and MOV index their samples by file offset, which a pipe cannot reach.
        if (o.input == "-" && std::strstr(input.FormatName(), "mov"))
            return Status::Failed(
                "an MP4 or MOV recording cannot be read from standard input: it needs a seekable "
                "file (give its name), or remux it to MPEG-TS or Matroska for a pipe");
        return Status::Failed(o.input + ": the " + sf::CodecName(codec) + " stream has no access units");
    }
    for (const UserDataAt &u : o.userData)
        if (u.unit >= units) {
            // Known only now: the output, which lacks what was asked for, goes.
            tools::RemoveOutput(o.output);
            return Status::Usage("--user-data for access unit " + std::to_string(u.unit) + ", but the stream has " +
                                 std::to_string(units) + "; " + o.output + " is not written");
        }
    if (encoder) damaged += encoder->Errors();
    if (!o.quiet) {
        std::fprintf(stderr, "kestrova-pack: %llu packets, %ux%u at %d/%d fps from %s, %s in %s",
                     static_cast<unsigned long long>(queue.Packets()), width, height, fps.num, fps.den,
                     PixelFormatName(vs->codecpar).c_str(), CodecText(vs->codecpar).c_str(), input.FormatName());
        if (bounded) std::fprintf(stderr, " (its SPS given a reordering bound of %u)", reorderDepth);
        if (encoder)
            std::fprintf(stderr, ", %llu audio frames of %d samples (%s, codec id %d, %d Hz)",
                         static_cast<unsigned long long>(queue.AudioFrames()), encoder->FrameSamples(),
                         audioCodec->name, audioCodec->coder, encoder->Rate());
        std::fprintf(stderr, " -> %s", o.output.c_str());
        if (stopped)
            std::fprintf(stderr, " (stopped by %s)",
                         tools::StopSignal() == SIGTERM   ? "SIGTERM"
                         : tools::StopSignal() == SIGPIPE ? "the reader of standard output, which went away"
                                                          : "Ctrl-C");
        else if (enough) std::fprintf(stderr, " (--duration reached)");
        std::fprintf(stderr, "\n");
    }
    std::string missing = input.Missing();
    if (damaged)
        missing = std::to_string(damaged) + " damaged input packet(s) left out or concealed" +
                  (missing.empty() ? "" : "; " + missing);
    if (!missing.empty()) return partial.Keep(Status::Fail(tools::kExitDamaged, o.input + ": " + missing));
    return partial.Keep({});
}

}  // namespace kestrova::pack
