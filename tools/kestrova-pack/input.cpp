// kestrova-pack's input: the recording or camera that libavformat opens; a
// live camera watched for silence, its packets timed, and connected again
// with --reconnect.

#include "input.h"

#include "stop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

namespace kestrova::pack {

namespace {

constexpr auto kQuiet = std::chrono::seconds(10);  // a camera that sends nothing this long is gone
constexpr size_t kMaxHeld = 500;                   // packets held at most for the first video time

// The streams of an input without its connection: what the packer reads
// of them stays valid while the connection is replaced.
av::InputPtr CopyShape(const AVFormatContext *in) {
    av::InputPtr shape(avformat_alloc_context());
    if (!shape) return shape;
    shape->start_time = in->start_time;
    shape->duration = in->duration;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream *from = in->streams[i];
        AVStream *to = avformat_new_stream(shape.get(), nullptr);
        if (!to || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) return nullptr;
        to->time_base = from->time_base;
        to->start_time = from->start_time;
        to->duration = from->duration;
        to->avg_frame_rate = from->avg_frame_rate;
        to->r_frame_rate = from->r_frame_rate;
        to->sample_aspect_ratio = from->sample_aspect_ratio;
    }
    return shape;
}

int64_t TimeOf(const AVPacket *p) { return p->pts != AV_NOPTS_VALUE ? p->pts : p->dts; }

// Waits `ms`, or less when a stop is asked for; false then.
bool Pause(int64_t ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!tools::StopRequested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !tools::StopRequested();
}

}  // namespace

Status Input::Open(const Options &o) {
    o_ = &o;
    live_ = IsLive(o.input);
    if (live_) avformat_network_init();
    if (Status s = Connect(connection_); !s.Ok()) return Status::Failed(o.input + ": " + s.Message());
    formatName_ = connection_->iformat->name;
    if (live_ && !(shape_ = CopyShape(connection_.get()))) return Status::Failed("out of memory");
    return {};
}

int Input::Interrupt(void *self) {
    if (tools::StopRequested()) return 1;
    Input *in = static_cast<Input *>(self);
    if (in->live_ && !in->quiet_ && Clock::now() - in->lastData_ > kQuiet) in->quiet_ = true;
    return in->quiet_ ? 1 : 0;
}

Status Input::Connect(av::InputPtr &out) {
    AVFormatContext *raw = avformat_alloc_context();
    if (!raw) return Status::Failed("out of memory");
    raw->interrupt_callback = {Interrupt, this};
    quiet_ = false;
    lastData_ = Clock::now();
    AVDictionary *options = nullptr;
    if (!o_->rtspTransport.empty()) av_dict_set(&options, "rtsp_transport", o_->rtspTransport.c_str(), 0);
    if (live_) av_dict_set(&options, "timeout", "10000000", 0);  // the socket's own limit, as the watch's
    const std::string url = o_->input == "-" ? "pipe:0" : o_->input;
    const int opened = avformat_open_input(&raw, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return Status::Failed(quiet_ ? Why(opened) : av::ErrorText(opened));
    av::InputPtr in(raw);
    if (const int e = avformat_find_stream_info(in.get(), nullptr); e < 0)
        return Status::Failed(quiet_ ? Why(e) : av::ErrorText(e));
    out = std::move(in);
    return {};
}

Status Input::Use(int video, int audio, AVRational fps) {
    video_ = video;
    audio_ = audio;
    if (!live_) return {};
    AVStream *vs = shape_->streams[video];
    videoCodec_ = vs->codecpar->codec_id == AV_CODEC_ID_HEVC ? sf::VideoCodec::H265 : sf::VideoCodec::H264;
    step_ = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(fps), vs->time_base));
    MapStreams();
    pending_ = true;
    while (pending_ && deferred_ == 0)
        if (const int r = Pull(); r < 0) deferred_ = r;
    // Packets timed back from the first with a time may start before it.
    for (const av::PacketPtr &p : ready_)
        if (p->stream_index == video_ && TimeOf(p.get()) != AV_NOPTS_VALUE) {
            if (vs->start_time == AV_NOPTS_VALUE || TimeOf(p.get()) < vs->start_time) vs->start_time = TimeOf(p.get());
            break;
        }
    return {};
}

bool Input::MapStreams() {
    map_.assign(connection_->nb_streams, -1);
    bool video = false, audio = audio_ < 0;
    for (unsigned i = 0; i < connection_->nb_streams; ++i) {
        const AVCodecParameters *par = connection_->streams[i]->codecpar;
        if (!video && par->codec_type == AVMEDIA_TYPE_VIDEO &&
            par->codec_id == shape_->streams[video_]->codecpar->codec_id) {
            map_[i] = video_;
            video = true;
        } else if (!audio && par->codec_type == AVMEDIA_TYPE_AUDIO &&
                   par->codec_id == shape_->streams[audio_]->codecpar->codec_id) {
            map_[i] = audio_;
            audio = true;
        }
    }
    return video;
}

int Input::Read(AVPacket *packet) {
    if (!live_) return av_read_frame(connection_.get(), packet);
    for (;;) {
        if (!ready_.empty()) {
            av_packet_move_ref(packet, ready_.front().get());
            ready_.pop_front();
            return 0;
        }
        if (end_ < 0) return end_;
        const int r = deferred_ < 0 ? std::exchange(deferred_, 0) : Pull();
        if (r < 0 && !Reconnect(r)) end_ = tools::StopRequested() ? AVERROR_EXIT : r;
    }
}

int Input::Pull() {
    av::PacketPtr p(av_packet_alloc());
    if (!p) return AVERROR(ENOMEM);
    for (;;) {
        const int r = av_read_frame(connection_.get(), p.get());
        if (r < 0) {
            if (pending_) Resolve();  // what was held goes on as it is
            return quiet_ && !tools::StopRequested() ? AVERROR(ETIMEDOUT) : r;
        }
        // After the watch gave up, libavformat still hands out what its
        // parser held: not a sign of life.
        if (!quiet_) lastData_ = Clock::now();
        const int from = p->stream_index;
        const int to = from >= 0 && size_t(from) < map_.size() ? map_[size_t(from)] : -1;
        // libavformat's parser ends an access unit where the next one
        // begins, and hands out what it holds when the connection ends: cut
        // short before its slices when the camera stopped, froze or went
        // away while sending it. Such a unit gives no picture; it is left
        // out (its parameter sets come again with the next random-access
        // picture).
        const bool noPicture = to == video_ && !sf::HoldsSlice(p->data, p->size > 0 ? size_t(p->size) : 0, videoCodec_);
        if (to < 0 || noPicture) {
            av_packet_unref(p.get());
            continue;
        }
        p->stream_index = to;
        av_packet_rescale_ts(p.get(), connection_->streams[from]->time_base, shape_->streams[to]->time_base);
        if (!pending_) {
            Place(p.get());
            ready_.push_back(std::move(p));
            return 0;
        }
        const bool timedVideo = to == video_ && TimeOf(p.get()) != AV_NOPTS_VALUE;
        held_.push_back(std::move(p));
        if (timedVideo || held_.size() >= kMaxHeld) Resolve();
        return 0;
    }
}

void Input::Resolve() {
    pending_ = false;
    // The first video packet with a time, and the video packets before it.
    int64_t first = AV_NOPTS_VALUE, before = 0;
    for (const av::PacketPtr &p : held_) {
        if (p->stream_index != video_) continue;
        if ((first = TimeOf(p.get())) != AV_NOPTS_VALUE) break;
        ++before;
    }
    const AVRational videoBase = shape_->streams[video_]->time_base;
    if (!first_ && lastVideo_ != AV_NOPTS_VALUE) {
        // The camera's first picture after a reconnection follows the last
        // one before it by a frame step. Without a video time, the first
        // packet with any time says where the connection starts.
        const int64_t next = lastVideo_ + step_;
        int64_t at = first, atBase = 0;
        AVRational base = videoBase;
        if (at == AV_NOPTS_VALUE) {
            for (const av::PacketPtr &p : held_)
                if ((at = TimeOf(p.get())) != AV_NOPTS_VALUE) {
                    base = shape_->streams[p->stream_index]->time_base;
                    break;
                }
        } else {
            atBase = before * step_;
        }
        if (at != AV_NOPTS_VALUE)
            offsetUs_ = av_rescale_q(next + atBase, videoBase, AV_TIME_BASE_Q) - av_rescale_q(at, base, AV_TIME_BASE_Q);
    }
    int64_t k = 0;
    for (av::PacketPtr &p : held_) {
        if (p->stream_index == video_ && TimeOf(p.get()) == AV_NOPTS_VALUE && first != AV_NOPTS_VALUE && k < before)
            p->pts = p->dts = first - (before - k++) * step_;
        Place(p.get());
        ready_.push_back(std::move(p));
    }
    held_.clear();
    first_ = false;
}

void Input::Place(AVPacket *p) {
    const int64_t shift = av_rescale_q(offsetUs_, AV_TIME_BASE_Q, shape_->streams[p->stream_index]->time_base);
    if (p->pts != AV_NOPTS_VALUE) p->pts += shift;
    if (p->dts != AV_NOPTS_VALUE) p->dts += shift;
    if (p->stream_index != video_) return;
    if (TimeOf(p) == AV_NOPTS_VALUE && lastVideo_ != AV_NOPTS_VALUE) p->pts = p->dts = lastVideo_ + step_;
    const int64_t t = TimeOf(p);
    if (t != AV_NOPTS_VALUE) lastVideo_ = lastVideo_ == AV_NOPTS_VALUE ? t : std::max(lastVideo_, t);
}

std::string Input::Why(int error) const {
    if (quiet_ || error == AVERROR(ETIMEDOUT)) return "the camera sent nothing for 10 s";
    if (error == AVERROR_EOF) return "the camera ended the stream";
    return "the connection to the camera failed (" + av::ErrorText(error) + ")";
}

void Input::Say(const std::string &text) const {
    std::fprintf(stderr, "kestrova-pack: %s: %s\n", o_->input.c_str(), text.c_str());
}

bool Input::Reconnect(int error) {
    if (tools::StopRequested()) return false;
    const std::string why = Why(error);
    if (!o_->reconnect) {
        ended_ = why;
        return false;
    }
    const Clock::time_point lost = lastData_;
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.1f s", double(o_->reconnectDelayMs) / 1000);
    Say(why + "; connecting again in " + delay);
    for (unsigned attempt = 1; o_->reconnectTimes == 0 || attempt <= o_->reconnectTimes; ++attempt) {
        // The old connection goes first; while quiet_ holds, its last calls
        // give up at once instead of waiting on a camera that froze.
        quiet_ = true;
        connection_.reset();
        if (!Pause(o_->reconnectDelayMs)) break;
        av::InputPtr next;
        // Each failed attempt is said below; libavformat's own line on it is left out.
        const int level = av_log_get_level();
        av_log_set_level(std::min(level, AV_LOG_FATAL));
        Status s = Connect(next);
        av_log_set_level(level);
        if (s.Ok()) {
            connection_ = std::move(next);
            if (MapStreams()) {
                ++reconnections_;
                missingSeconds_ += std::chrono::duration<double>(Clock::now() - lost).count();
                pending_ = true;
                char text[96];
                std::snprintf(text, sizeof text, "connected again after %.1f s; recording on",
                              std::chrono::duration<double>(Clock::now() - lost).count());
                Say(text);
                return true;
            }
            s = Status::Failed("the camera came back without the video codec it had");
        }
        if (tools::StopRequested()) break;
        Say("attempt " + std::to_string(attempt) + " to connect again failed: " + s.Message());
    }
    connection_.reset();
    if (tools::StopRequested()) ended_ = why + ", and it was not back when the recording was stopped";
    else ended_ = why + ", and " + std::to_string(o_->reconnectTimes) + " attempt(s) to connect again failed";
    return false;
}

std::string Input::Reconnected() const {
    if (reconnections_ == 0) return {};
    char text[96];
    std::snprintf(text, sizeof text, "connected again %u time(s), %.1f s of the camera's time missing", reconnections_,
                  missingSeconds_);
    return text;
}

std::string Input::Missing() const {
    const std::string again = Reconnected();
    if (ended_.empty()) return again;
    return "the recording ended early: " + ended_ + (again.empty() ? "" : "; " + again);
}

}  // namespace kestrova::pack
