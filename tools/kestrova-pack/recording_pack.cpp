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

namespace {

// One recording packed, a step at a time, as PackRecording calls them.
class Recording {
public:
    explicit Recording(const Options &o) : o_(o), live_(IsLive(o.input)) {}

    // The input, opened by libavformat.
    Status OpenInput() {
        if (Status s = input_.Open(o_); !s.Ok()) return s;
        in_ = input_.Context();
        return {};
    }
    // The first H.264 or H.265 stream, the first audio stream and what is
    // packed of them: the codec, the frame rate, the camera's audio codec.
    Status PickStreams();
    // Parameter sets before every random-access picture, Annex B input left
    // as it is; for a raw stream the picture order that places its pictures.
    Status OpenFilter();
    Status OpenOutput();
    // Every packet of the input, then what the filter and the encoder still hold.
    Status ReadLoop();
    // The line on standard error and the result.
    Status Summary();

private:
    // What the filter gives for the packets sent to it, into the queue.
    Status TakeVideo();
    // The clock of the pictures, where the input has no timestamps.
    int64_t FrameTime(uint64_t n) const {
        return av_rescale(int64_t(n), int64_t{1000} * pictureRate_.den, pictureRate_.num);
    }
    // Presentation times that the picture order has found.
    void PlacePictures() {
        for (const PictureOrder::Placed &p : order_.Take()) queue_->SetPresentation(p.unit, FrameTime(p.rank));
    }

    const Options &o_;
    const bool live_;
    Input input_;
    AVFormatContext *in_ = nullptr;
    int video_ = -1, audio_ = -1;
    AVStream *vs_ = nullptr;
    sf::VideoCodec codec_ = sf::VideoCodec::H264;
    bool rawStream_ = false;
    uint32_t reorderDepth_ = 0;
    AVRational fps_{25, 1};
    // Field-coded H.265 has a picture per field: the file header gives the
    // frames that the module assembles from pairs of them, the pictures'
    // clock runs at the field rate.
    bool fieldPictures_ = false;
    AVRational pictureRate_{25, 1};
    const CameraCodec *audioCodec_ = nullptr;
    std::optional<int64_t> originMs_;
    std::optional<CameraAudioEncoder> encoder_;
    av::BsfPtr bsf_;
    PictureOrder order_;
    uint32_t width_ = 0, height_ = 0;
    std::optional<PartialOutput> partial_;  // before the writer: removed once it is closed
    sf::Writer writer_;
    std::optional<PacketQueue> queue_;
    tools::Progress progress_{!o_.quiet && tools::IsTerminal(stderr)};
    av::PacketPtr annexb_;
    uint64_t units_ = 0, damaged_ = 0, bounded_ = 0;
    int64_t lastMs_ = 0;
    bool enough_ = false;   // --duration reached
    bool stopped_ = false;  // by a signal or the reader of standard output
    // The packets' decoding clock, which shares the audio frames out among
    // them: 0 at the first packet, then the DTS from there where it goes
    // forward, else a frame step on (Matroska gives no DTS of its own). It
    // does not place the sound: that starts with the first packet.
    std::optional<int64_t> firstDtsMs_;
    int64_t decodeMs_ = -1;
};

Status Recording::PickStreams() {
    for (unsigned i = 0; i < in_->nb_streams; ++i) {
        const AVCodecParameters *par = in_->streams[i]->codecpar;
        if (video_ < 0 && par->codec_type == AVMEDIA_TYPE_VIDEO &&
            (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC))
            video_ = int(i);
        if (audio_ < 0 && par->codec_type == AVMEDIA_TYPE_AUDIO) audio_ = int(i);
    }
    if (video_ < 0) return Status::Failed(o_.input + ": no H.264 or H.265 video stream");
    vs_ = in_->streams[video_];
    codec_ = vs_->codecpar->codec_id == AV_CODEC_ID_HEVC ? sf::VideoCodec::H265 : sf::VideoCodec::H264;
    // A raw Annex B stream has no timestamps: its pictures are placed on the
    // frame clock in presentation order, from their picture order counts.
    rawStream_ = std::strcmp(input_.FormatName(), "h264") == 0 || std::strcmp(input_.FormatName(), "hevc") == 0;
    // Where an H.264 SPS does not bound reordering, the depth that
    // libavformat's probe found is written into it, so that a decoder
    // without a probe of its own loses no picture while it learns it.
    // (An H.265 SPS always bounds it.)
    reorderDepth_ = codec_ == sf::VideoCodec::H264 ? uint32_t(std::clamp(vs_->codecpar->video_delay, 0, 16)) : 0;
    AVRational fps =
        vs_->avg_frame_rate.num > 0 && vs_->avg_frame_rate.den > 0 ? vs_->avg_frame_rate : vs_->r_frame_rate;
    if (o_.fpsNum) fps = {int(o_.fpsNum), int(o_.fpsDen)};
    if (fps.num <= 0 || fps.den <= 0 || fps.num / fps.den > 1000) fps = {25, 1};
    fps_ = fps;
    if (Status s = input_.Use(video_, audio_, fps_); !s.Ok()) return s;

    if (o_.audioCodec != "none") {
        audioCodec_ = FindCameraCodec(o_.audioCodec.empty() ? "g711a" : o_.audioCodec);
        if (audio_ < 0) {
            if (!o_.audioCodec.empty() && !o_.quiet)
                std::fprintf(stderr, "kestrova-pack: %s has no audio stream; packing the video alone\n",
                             o_.input.c_str());
            audioCodec_ = nullptr;
        }
    }
    // Times count from the video's first frame; where the input does not
    // say when that is (a live stream may not), from its first packet, and
    // sound before that is left out.
    if (vs_->start_time != AV_NOPTS_VALUE) originMs_ = Ms(vs_->start_time, vs_->time_base);
    else if (in_->start_time != AV_NOPTS_VALUE) originMs_ = in_->start_time / 1000;
    if (!audioCodec_) return {};
    encoder_.emplace();
    return encoder_->Open(in_->streams[audio_], *audioCodec_, o_.audioRate, o_.audioFrameMs, originMs_.value_or(0));
}

Status Recording::OpenFilter() {
    const char *filterName = codec_ == sf::VideoCodec::H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb";
    const AVBitStreamFilter *filter = av_bsf_get_by_name(filterName);
    AVBSFContext *bsfRaw = nullptr;
    if (!filter || av_bsf_alloc(filter, &bsfRaw) < 0)
        return Status::Failed(std::string("libavcodec has no ") + filterName + " filter");
    bsf_.reset(bsfRaw);
    avcodec_parameters_copy(bsf_->par_in, vs_->codecpar);
    bsf_->time_base_in = vs_->time_base;
    if (const int e = av_bsf_init(bsf_.get()); e < 0)
        return Status::Failed(o_.input + ": " + filterName + ": " + av::ErrorText(e));
    // Room for every picture that may be shown before the one decoded
    // first: the largest DPB, in fields.
    constexpr size_t kMaxReorder = 33;
    if (rawStream_ && !order_.Open(codec_, kMaxReorder)) return Status::Failed("libavcodec has no H.264 parser");
    // libavformat gives a field-coded H.265 stream's field size and rate.
    // (A live camera's packets are still placed a field apart by Input:
    // each carries one field.)
    fieldPictures_ = codec_ == sf::VideoCodec::H265 && bsf_->par_out->extradata &&
                     sf::CodesFieldsAsPictures(bsf_->par_out->extradata, size_t(bsf_->par_out->extradata_size));
    if (fieldPictures_ && !o_.fpsNum) fps_ = av_mul_q(fps_, {1, 2});
    pictureRate_ = fieldPictures_ ? av_mul_q(fps_, {2, 1}) : fps_;
    return {};
}

Status Recording::OpenOutput() {
    uint32_t width = o_.size[0], height = o_.size[1];
    if (width == 0) {
        width = uint32_t(std::max(vs_->codecpar->width, 0));
        height = uint32_t(std::max(vs_->codecpar->height, 0)) * (fieldPictures_ ? 2 : 1);
    }
    width_ = width;
    height_ = height;
    partial_.emplace(o_.output);
    std::string error;
    // A live recording and a pipe hand on every packet at once, for a reader
    // that follows.
    if (!writer_.Open(o_.output, {width_, height_, uint32_t(fps_.num), uint32_t(fps_.den)}, error,
                      live_ || o_.output == "-" || o_.input == "-"))
        return Status::Failed(error);
    // A recording of a file can be made again; a live one cannot, and what
    // it recorded before a failure is kept.
    if (!live_) partial_->Created();
    queue_.emplace(o_, codec_, writer_, encoder_ ? &*encoder_ : nullptr);
    return {};
}

Status Recording::TakeVideo() {
    for (;;) {
        const int got = av_bsf_receive_packet(bsf_.get(), annexb_.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
        if (got < 0) {
            ++damaged_;  // an access unit that the filter refuses (a damaged NAL length) is left out
            continue;
        }
        if (annexb_->flags & AV_PKT_FLAG_CORRUPT) ++damaged_;
        const int64_t ts = annexb_->pts != AV_NOPTS_VALUE ? annexb_->pts : annexb_->dts;
        if (!originMs_) {
            originMs_ = ts == AV_NOPTS_VALUE ? 0 : Ms(ts, vs_->time_base);
            if (encoder_) encoder_->SetOrigin(*originMs_);
        }
        int64_t decode = decodeMs_ < 0 ? 0 : decodeMs_ + FrameTime(1);
        if (rawStream_) {
            decode = FrameTime(units_);
        } else if (annexb_->dts != AV_NOPTS_VALUE) {
            if (!firstDtsMs_) firstDtsMs_ = Ms(annexb_->dts, vs_->time_base);
            const int64_t d = Ms(annexb_->dts, vs_->time_base) - *firstDtsMs_;
            if (decodeMs_ < 0 || d > decodeMs_) decode = decodeMs_ < 0 ? 0 : d;
        }
        const int64_t present = rawStream_             ? decode
                                : ts == AV_NOPTS_VALUE ? FrameTime(units_)
                                                       : Ms(ts, vs_->time_base) - *originMs_;
        if (o_.durationMs > 0 && present >= o_.durationMs) {
            enough_ = true;
            av_packet_unref(annexb_.get());
            continue;
        }
        lastMs_ = std::max(lastMs_, present);
        decodeMs_ = decode;
        // One packet per access unit: a packet of two field pictures gives two.
        for (sf::Bytes &u : sf::SplitAccessUnits(annexb_->data, size_t(annexb_->size), codec_)) {
            if (reorderDepth_ > 0) bounded_ += uint64_t(sf::BoundReordering(u, reorderDepth_));
            if (codec_ == sf::VideoCodec::H265) sf::ParameterSetsFirst(u);
            const uint64_t unit = units_++;
            if (!rawStream_) {
                if (Status s = queue_->Add({std::move(u), decode, present}); !s.Ok()) return s;
                continue;
            }
            order_.Add(u);
            if (Status s = queue_->Add({std::move(u), FrameTime(unit), PacketQueue::kNotYet}); !s.Ok()) return s;
            // What the order has placed (this unit too, perhaps) may go out.
            PlacePictures();
            if (Status s = queue_->Flush(false); !s.Ok()) return s;
        }
        av_packet_unref(annexb_.get());
        progress_.Show(ProgressText(*queue_, writer_, lastMs_));
    }
}

Status Recording::ReadLoop() {
    av::PacketPtr pkt(av_packet_alloc());
    annexb_.reset(av_packet_alloc());
    if (!pkt || !annexb_) return Status::Failed("out of memory");
    std::optional<DemuxerErrors> errors;
    if (!live_) errors.emplace(in_);
    int read = 0;
    while (!enough_ && !tools::StopRequested() && (read = input_.Read(pkt.get())) >= 0) {
        Status s;
        if (pkt->stream_index == audio_ && (pkt->flags & AV_PKT_FLAG_CORRUPT)) ++damaged_;  // cut short, as video is
        if (pkt->stream_index == video_) {
            if (av_bsf_send_packet(bsf_.get(), pkt.get()) < 0) ++damaged_;
            s = TakeVideo();
        } else if (encoder_ && originMs_ && pkt->stream_index == audio_) {
            s = encoder_->Decode(pkt.get());
            if (s.Ok()) s = queue_->Flush(false);
        }
        av_packet_unref(pkt.get());
        if (!s.Ok()) return s;
    }
    // A read error (not the end, not a stop): what came before is packed.
    stopped_ = tools::StopRequested() || read == AVERROR_EXIT;
    // The demuxer's own error lines count (a read error that it logged
    // counts once); a live camera's end is said below, with what is missing.
    const uint64_t logged = errors ? errors->Count() : 0;
    if (read < 0 && read != AVERROR_EOF && !stopped_ && !live_ && logged == 0) ++damaged_;
    damaged_ += logged;
    if (!live_ && CutTransportStream(in_)) ++damaged_;
    av_bsf_send_packet(bsf_.get(), nullptr);
    if (Status s = TakeVideo(); !s.Ok()) return s;
    if (rawStream_) {
        order_.Finish();
        PlacePictures();
    }
    if (encoder_)
        if (Status s = encoder_->Finish(); !s.Ok()) return s;
    if (Status s = queue_->Flush(true); !s.Ok()) return s;
    progress_.Clear();
    std::string error;
    if (!writer_.Close(error)) return Status::Failed(error);
    return {};
}

Status Recording::Summary() {
    if (units_ == 0) {
        // MP4 and MOV index their samples by file offset, which a pipe cannot reach.
        if (o_.input == "-" && std::strstr(input_.FormatName(), "mov"))
            return Status::Failed(
                "an MP4 or MOV recording cannot be read from standard input: it needs a seekable "
                "file (give its name), or remux it to MPEG-TS or Matroska for a pipe");
        return Status::Failed(o_.input + ": the " + sf::CodecName(codec_) + " stream has no access units");
    }
    for (const UserDataAt &u : o_.userData)
        if (u.unit >= units_) {
            // Known only now: the output, which lacks what was asked for, goes.
            tools::RemoveOutput(o_.output);
            return Status::Usage("--user-data for access unit " + std::to_string(u.unit) + ", but the stream has " +
                                 std::to_string(units_) + "; " + o_.output + " is not written");
        }
    if (encoder_) damaged_ += encoder_->Errors();
    if (!o_.quiet) {
        std::fprintf(stderr, "kestrova-pack: %llu packets, %ux%u at %d/%d fps from %s, %s in %s",
                     static_cast<unsigned long long>(queue_->Packets()), width_, height_, fps_.num, fps_.den,
                     PixelFormatName(vs_->codecpar).c_str(), CodecText(vs_->codecpar).c_str(), input_.FormatName());
        if (bounded_) std::fprintf(stderr, " (its SPS given a reordering bound of %u)", reorderDepth_);
        if (encoder_)
            std::fprintf(stderr, ", %llu audio frames of %d samples (%s, codec id %d, %d Hz)",
                         static_cast<unsigned long long>(queue_->AudioFrames()), encoder_->FrameSamples(),
                         audioCodec_->name, audioCodec_->coder, encoder_->Rate());
        std::fprintf(stderr, " -> %s", o_.output.c_str());
        if (stopped_)
            std::fprintf(stderr, " (stopped by %s)",
                         tools::StopSignal() == SIGTERM   ? "SIGTERM"
                         : tools::StopSignal() == SIGPIPE ? "the reader of standard output, which went away"
                                                          : "Ctrl-C");
        else if (enough_) std::fprintf(stderr, " (--duration reached)");
        std::fprintf(stderr, "\n");
    }
    std::string missing = input_.Missing();
    if (damaged_)
        missing = std::to_string(damaged_) + " damaged input packet(s) left out or concealed" +
                  (missing.empty() ? "" : "; " + missing);
    if (!missing.empty()) return partial_->Keep(Status::Fail(tools::kExitDamaged, o_.input + ": " + missing));
    return partial_->Keep({});
}

}  // namespace

Status PackRecording(const Options &o) {
    av_log_set_level(AV_LOG_ERROR);
    Recording r(o);
    for (Status (Recording::*step)() :
         {&Recording::OpenInput, &Recording::PickStreams, &Recording::OpenFilter, &Recording::OpenOutput})
        if (Status s = (r.*step)(); !s.Ok()) return s;
    if (Status s = r.ReadLoop(); !s.Ok()) return s;
    return r.Summary();
}

}  // namespace kestrova::pack
