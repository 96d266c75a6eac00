// kestrova-decode's decoding session: each packet's output record, the
// drained pictures, the outputs and the summary.

#include "session.h"

#include "audioformat.h"
#include "stop.h"
#include "text.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace kestrova::decode {

using tools::IsStdio;

namespace {

constexpr int kDamageReports = 20;  // then one line says that more were left unsaid
// How long a container on a pipe waits for sound that has not begun by the
// first picture, and how much picture memory it may hold meanwhile.
constexpr int64_t kHoldForSoundMs = 2000;
// 256 MiB. A 1920x1080 picture in 4:2:0 takes 3110400 bytes, so the 87th held picture would reach
// it; at 25 fps the time limit comes first, with the 51st picture at 2000 ms.
constexpr size_t kHoldForSoundBytes = size_t{256} << 20;

using ull = unsigned long long;

}  // namespace

// With an empty path file_ stays closed: See still tracks and reports changes, it only writes no
// lines.
Status UserData::Open(const std::string &path) {
    if (path.empty()) return {};
    path_ = path;
    return file_.Open(path, "w");
}

std::string UserData::Latest() const {
    return std::to_string(v1_) + ", " + std::to_string(v2_) + ", \"" + tools::EscapedText(text_) + "\"";
}

// The latest values start as empty text and two zeros, so a stream whose records carry no user
// data never counts as a change. The new values are stored before the write, so Latest gives them
// whether or not a log is open.
Status UserData::See(const DecodeOutput &out, uint64_t frame, bool &changed) {
    // strnlen keeps the read inside the field when the text fills it without a terminating zero.
    const std::string text(out.szUserText, strnlen(out.szUserText, sizeof out.szUserText));
    changed = text != text_ || out.u32UserVal1 != v1_ || out.u32UserVal2 != v2_;
    if (!changed) return {};
    text_ = text;
    v1_ = out.u32UserVal1;
    v2_ = out.u32UserVal2;
    if (file_ && std::fprintf(file_.Get(), "frame %llu time %s values %u %u text \"%s\"\n", ull{frame},
                              TimeText(out.u32TimeStamp).c_str(), v1_, v2_, tools::EscapedText(text_).c_str()) < 0)
        return Status::Failed(path_ + ": write failed");
    return {};
}

Status UserData::Close() { return file_.Close(); }

// o is kept by reference and must outlive the session; info is copied. The frame step is whole
// milliseconds, rounded down and at least 1: 25/1 fps gives 40, 30000/1001 gives 33; fpsNum is the
// divisor and must not be 0. lastMs_ starts one step below zero so that a first picture without a
// timestamp lands at 0 ms.
Session::Session(const Options &o, const Muxer *muxer, const sf::FileInfo &info, uint64_t knownSize)
    : o_(o),
      info_(info),
      knownSize_(knownSize),
      muxer_(o.videoPath.empty() ? nullptr : muxer),
      container_(muxer_ != nullptr && muxer_->container),
      frameMs_(std::max<int64_t>(1, int64_t{1000} * info.fpsDen / info.fpsNum)),
      taps_(o),
      progress_(!o.quiet && tools::IsTerminal(stderr)),
      lastMs_(-frameMs_) {}

Status Session::Open(const sf::Packet *firstSound, bool lookedAhead) {
    holdForSound_ = container_ && !lookedAhead;
    // The braced list runs all four opens, left to right, before the loop looks at any result; the
    // first failure in that order is the one returned.
    for (Status s : {muxer_ ? muxer_->open(*muxer_, {o_.videoPath, info_, o_.lossless}, video_) : Status{},
                     o_.audioPath.empty() ? Status{} : audio_.Open(o_.audioPath), user_.Open(o_.userLog),
                     frameLog_.Open(o_.frameLog)})
        if (!s.Ok()) return s;
    if (firstSound != nullptr && !firstSound->audio.empty()) LearnFormat(*firstSound);
    return {};
}

// Needs a packet whose audio is not empty. Setting audioCoder_ also marks the stream as having
// sound: the other methods test it for >= 0, and Packet calls here only while it is still
// negative. The writer and the sound line get the same format, so silence is counted in the
// samples that the WAV file declares.
void Session::LearnFormat(const sf::Packet &p) {
    audioCoder_ = p.audioCoder;
    const sf::Bytes &first = p.audio.front();
    if (!LoadedAudioFormat(audioCoder_, first.data(), static_cast<int32_t>(first.size()), &rate_, &channels_)) {
        std::fprintf(stderr, "kestrova-decode: audio codec %d has no known output format; assuming 8000 Hz mono\n",
                     audioCoder_);
        rate_ = 8000;
        channels_ = 1;
    }
    audio_.SetFormat(static_cast<uint32_t>(rate_), static_cast<uint32_t>(channels_));
    sound_.Format(static_cast<uint32_t>(rate_), static_cast<uint32_t>(channels_));
}

// The end of the sound line: what arrives here is already aligned to the first picture. The video
// output gets sound only once it has been started, so StartOutput has to run before the line is
// flushed, or that sound would reach the WAV file alone.
Status Session::Sound(const uint8_t *pcm, size_t n) {
    soundBytes_ += n;
    if (!o_.audioPath.empty())
        if (Status s = audio_.Write(pcm, n); !s.Ok()) return s;
    return started_ ? video_->Sound(pcm, n) : Status{};
}

// Stretches and refused packets share one limit on messages: reports 1 to 20 are printed, the 21st
// prints the closing line, and later ones only raise the counts. The progress line is cleared
// first so that the message does not run into it.
void Session::Damage(const std::string &input, const sf::Damage &damage) {
    ++(damage.refused ? c_.refused : c_.damaged);
    c_.damagedBytes += damage.bytes;
    progress_.Clear();
    const uint64_t reports = c_.damaged + c_.refused;
    if (reports <= kDamageReports)
        std::fprintf(stderr, "kestrova-decode: %s: damage at offset %llu: %s; %llu bytes skipped\n", input.c_str(),
                     ull{damage.offset}, damage.what.c_str(), ull{damage.bytes});
    else if (reports == kDamageReports + 1)
        std::fprintf(stderr, "kestrova-decode: %s: more damage; only the summary counts it\n", input.c_str());
}

Status Session::Emit(const decode::Picture &p, const char *kind, const DecodeOutput &out, bool &written) {
    // The first picture's size is every output's.
    if (c_.pictures == 0) {
        width_ = p.width;
        rows_ = p.rows;
    }
    // A picture of another size is no error: it is counted and dropped before it can touch the
    // time line, the logs or the picture count.
    written = p.width == width_ && p.rows == rows_;
    if (!written) {
        ++c_.otherSize;
        return {};
    }
    // Timestamps are stored one higher than the time, with 0 for none: 41 means 40 ms. A picture
    // without one follows the last written picture by a frame step.
    const int64_t ms = p.timestamp ? int64_t{p.timestamp} - 1 : lastMs_ + frameMs_;
    lastMs_ = ms;
    if (c_.pictures == 0) {
        firstMs_ = ms;
        // Nothing is left to wait for when the sound's format is known by the first picture. The
        // order below matters: the output starts, the sound line learns where the first picture
        // lies, and only then does the waiting sound flow into both outputs.
        holdForSound_ = holdForSound_ && audioCoder_ < 0;
        if (video_ && !holdForSound_)
            if (Status s = StartOutput(); !s.Ok()) return s;
        sound_.FirstPicture(ms, packetIndex_, frameMs_, static_cast<uint32_t>(rate_), static_cast<uint32_t>(channels_));
        if (Status s = sound_.Flush(SoundSink()); !s.Ok()) return s;
    }
    if (video_ && !started_) {
        // The bytes are copied, so a held picture does not depend on the output record after this
        // call. Times are relative to the first picture, which is at 0. The picture that reaches a
        // limit is already in the list and goes out with the rest.
        held_.push_back({{p.bytes, p.bytes + p.size}, ms - firstMs_});
        heldBytes_ += p.size;
        if (ms - firstMs_ >= kHoldForSoundMs || heldBytes_ >= kHoldForSoundBytes)
            if (Status s = StartOutput(); !s.Ok()) return s;
    } else if (video_) {
        if (Status s = video_->Picture(p.bytes, p.size, ms - firstMs_); !s.Ok()) return s;
    }
    // c_.pictures is still the zero-based number of this picture here and in the frame log; it is
    // raised only at the end, once every output has taken the picture.
    if (Status s = taps_.Take(c_.pictures, p, middle_); !s.Ok()) return s;
    const std::string text(out.szUserText, strnlen(out.szUserText, sizeof out.szUserText));
    if (Status s = frameLog_.Add({c_.pictures, packetIndex_, p.timestamp, kind, p.width, p.rows, p.size,
                                  damageSincePicture_, text, out.u32UserVal1, out.u32UserVal2});
        !s.Ok())
        return s;
    damageSincePicture_ = false;
    ++c_.pictures;
    return {};
}

// Needs width_ and rows_ from the first picture. A rate of 0 stands for no sound; a container
// started that way cannot take sound later, which soundLost_ remembers for the warning in
// CloseOutputs. The held pictures go out in the order they came, before any newer one.
Status Session::StartOutput() {
    holdForSound_ = false;
    started_ = true;
    const bool withSound = audioCoder_ >= 0;
    const uint32_t rate = withSound ? static_cast<uint32_t>(rate_) : 0;
    if (Status s = video_->Start(width_, rows_, rate, static_cast<uint32_t>(channels_)); !s.Ok()) return s;
    soundLost_ = container_ && !withSound;
    for (const Held &h : held_)
        if (Status s = video_->Picture(h.bytes.data(), h.bytes.size(), h.ms); !s.Ok()) return s;
    held_.clear();
    heldBytes_ = 0;
    return {};
}

Status Session::Picture(const DecodeOutput &out, bool drained, bool &taken) {
    taken = false;
    const uint32_t w = out.u32PicWidth, h = out.u32PicHeight;
    // 4:2:0 takes one and a half bytes per pixel, so 3 * w * h is two fields of h rows in one
    // buffer: 1920x540 with 3110400 bytes is a 1920x1080 picture.
    const bool assembled = out.u32PicSize == 3u * w * h;
    const uint32_t rows = assembled ? 2 * h : h;
    // Counted before the size is checked, so that a picture which cannot be written shows up under
    // otherSize and not also as lost.
    if (out.pucPicture) c_.accounted += assembled ? 2 : 1;
    // The chroma planes round odd sides down: 5x3 needs 15 + 2 * 2 * 1 = 19 bytes. A record that
    // does not fit its own dimensions is skipped, and decoding goes on.
    if (!out.pucPicture || w == 0 || h == 0 || out.u32PicSize != w * rows + 2 * (w / 2) * (rows / 2)) {
        ++c_.otherSize;
        return {};
    }
    const char *kind = drained ? "drained" : assembled ? "field pair" : "frame";
    if (Status s = Emit({out.pucPicture, w, rows, out.u32PicSize, out.u32TimeStamp}, kind, out, taken); !s.Ok())
        return s;
    // Drained pictures are counted by DrainedPicture instead, so frames, assembled and drained add
    // up to the pictures written.
    if (taken && !drained) ++(assembled ? c_.assembled : c_.frames);
    return {};
}

Status Session::SeeUserData(const DecodeOutput &out, bool taken) {
    bool changed = false;
    // Emit has already raised the count for a written picture, hence the minus one. Without one,
    // the change is logged under the number that the next written picture will get.
    if (Status s = user_.See(out, taken ? c_.pictures - 1 : c_.pictures, changed); !s.Ok()) return s;
    c_.userChanges += changed;
    return {};
}

// The order of steps matters: the sound's format is learnt before the picture, so that an output
// started by it can include sound; the picture goes before the sound, whose start is read from
// lastMs_; the user data comes last, as its frame number depends on whether the picture was
// written.
Status Session::Packet(const sf::Packet &packet, bool afterDamage, const DecodeOutput &out, bool picture,
                       uint64_t offset) {
    packetIndex_ = c_.packets++;
    // Stays set over packets that give no picture, until Emit has logged it with the next written
    // one.
    damageSincePicture_ = damageSincePicture_ || afterDamage;
    // Once set it stays set: for an input of 1000 bytes, from the packet that ends at offset 500
    // or later. With an unknown size it waits for the drain or the close.
    middle_ = middle_ || (knownSize_ && offset * 2 >= knownSize_);
    if (!packet.audio.empty() && audioCoder_ < 0) {
        LearnFormat(packet);
        // The sound began after the first picture: the container starts
        // now, with it; the sound line puts silence before it.
        if (holdForSound_ && c_.pictures > 0)
            if (Status s = StartOutput(); !s.Ok()) return s;
    }
    if (!packet.video.empty()) {
        ++c_.videoPackets;
        if (codec_ == tools::VideoCodec::Unknown)
            codec_ = tools::FindVideoCodec(packet.video.data(), packet.video.size());
        if (streamWidth_ == 0 && codec_ == tools::VideoCodec::H264)
            sf::FindPictureSize(packet.video.data(), packet.video.size(), streamWidth_, streamHeight_);
    }
    bool taken = false;
    if (picture)
        if (Status s = Picture(out, false, taken); !s.Ok()) return s;
    if (!packet.audio.empty() && !sound_.Begun()) {
        // Sound from the first packet on starts at that packet's time, the
        // stream's start (kestrova-pack makes it so, silence first).
        if (packetIndex_ == 0 && packet.timestamp != 0) sound_.BeginAt(int64_t{packet.timestamp} - 1);
        else if (c_.pictures == 0) sound_.BeginBefore(packetIndex_);
        else sound_.BeginAt(taken ? lastMs_ : lastMs_ + frameMs_);
    }
    if (out.pucAudio && out.s32AudioLen > 0)
        if (Status s = sound_.Add(out.pucAudio, static_cast<size_t>(out.s32AudioLen), SoundSink()); !s.Ok()) return s;
    if (Status s = SeeUserData(out, taken); !s.Ok()) return s;
    progress_.Update(knownSize_ ? static_cast<double>(offset) / static_cast<double>(knownSize_) : -1, c_.packets,
                     c_.pictures);
    return {};
}

Status Session::DrainedPicture(const DecodeOutput &out) {
    // The input has ended, so the middle is behind; this also serves streams of unknown size.
    middle_ = true;
    bool taken = false;
    if (Status s = Picture(out, true, taken); !s.Ok()) return s;
    c_.drained += taken;
    return SeeUserData(out, taken);
}

Status Session::CloseOutputs() {
    middle_ = true;
    // The stream ended while pictures were still held back for sound. They must go out now, before
    // the sound line ends and the output is closed.
    if (video_ && c_.pictures > 0 && !started_)
        if (Status s = StartOutput(); !s.Ok()) return s;
    // No picture at all: the sound as it came.
    if (Status s = sound_.End(SoundSink()); !s.Ok()) return s;
    progress_.Clear();
    // As in Open, all four are closed before any result is checked, so one failure does not leave
    // the others open.
    for (Status s : {video_ ? video_->Close() : Status{}, audio_.Close(), user_.Close(), frameLog_.Close()})
        if (!s.Ok()) return s;
    const uint64_t squeezed = video_ ? video_->Squeezed() : 0;
    if (squeezed > 0)
        std::fprintf(stderr,
                     "kestrova-decode: warning: %llu picture(s) had a timestamp not after the one before; %s has "
                     "each 1 ms after the picture before it\n",
                     ull{squeezed}, o_.videoPath.c_str());
    if (soundLost_ && audioCoder_ >= 0)
        std::fprintf(stderr,
                     "kestrova-decode: warning: %s has no sound: on a pipe it began more than %lld ms after "
                     "the first picture; --wav has it\n",
                     o_.videoPath.c_str(), static_cast<long long>(kHoldForSoundMs));
    // The result is kept and not returned, so that Summary can still print the counts before it
    // reports a failure.
    tapped_ = taps_.Finish(c_.pictures,
                           std::filesystem::path(o_.input).filename().string() + "  " + std::to_string(c_.pictures) +
                               " frames  " + std::to_string(width_) + "x" + std::to_string(rows_),
                           missing_);
    return {};
}

Status Session::Summary(uint32_t version, const std::string &replaced) {
    if (!o_.quiet) {
        const double wall = progress_.Elapsed();
        // Two bytes per sample and channel: 32000 bytes at 8000 Hz mono are 2 seconds.
        const double seconds = audioCoder_ >= 0 ? static_cast<double>(soundBytes_) / (2.0 * rate_ * channels_) : 0;
        std::fprintf(
            stderr,
            "%s: version %u stream file, %s, %ux%u at %u/%u fps\n"
            "  packets    %llu decoded, %llu damaged stretch(es) and %llu refused packet(s) (%llu bytes skipped)\n"
            "  pictures   %llu (%llu frames, %llu assembled field pairs, %llu from the drain), %ux%u",
            o_.input.c_str(), version, tools::VideoCodecName(codec_), info_.width, info_.height, info_.fpsNum,
            info_.fpsDen, ull{c_.packets}, ull{c_.damaged}, ull{c_.refused}, ull{c_.damagedBytes}, ull{c_.pictures},
            ull{c_.frames}, ull{c_.assembled}, ull{c_.drained}, width_, rows_);
        if (c_.otherSize) std::fprintf(stderr, ", %llu of another size not written", ull{c_.otherSize});
        if (PicturesLost() > 0)
            std::fprintf(stderr, "\n  lost       %llu picture(s): %llu access unit(s) gave pictures for %llu",
                         ull{PicturesLost()}, ull{c_.videoPackets}, ull{c_.accounted});
        if (audioCoder_ >= 0) {
            std::fprintf(stderr, "\n  audio      %.2f s (%llu bytes of 16-bit PCM, %d Hz, %d channel(s), codec %d)",
                         seconds, ull{soundBytes_}, rate_, channels_, audioCoder_);
            if (sound_.LeadingSilenceMs() > 0)
                std::fprintf(stderr, ", %lld ms of silence first", static_cast<long long>(sound_.LeadingSilenceMs()));
            if (sound_.DroppedMs() > 0)
                std::fprintf(stderr, ", %lld ms before the first picture left out",
                             static_cast<long long>(sound_.DroppedMs()));
        } else {
            std::fprintf(stderr, "\n  audio      none");
        }
        std::fprintf(stderr, "\n  user data  %llu change(s)%s%s\n  time       %.2f s, %.1f frames per second\n",
                     ull{c_.userChanges}, c_.userChanges ? ", latest " : "",
                     c_.userChanges ? user_.Latest().c_str() : "", wall,
                     wall > 0 ? static_cast<double>(c_.pictures) / wall : 0.0);
        if (tools::StopRequested())
            std::fprintf(stderr, "  stopped    %s; what was read is decoded\n",
                         tools::StopSignal() == SIGPIPE ? "as the reader of standard output went away" : "by a signal");
    }
    // From here on the first matching case decides the exit status: failed snapshots, a replaced
    // file, no picture at all, outputs lacking pictures, damage, then lost pictures. With quiet
    // set these results are the same; only the printed summary is left out.
    if (!tapped_.Ok()) return tapped_;
    if (!replaced.empty())
        return Status::Fail(tools::kExitDamaged,
                            o_.input + ": the file " + replaced + "; what was read before is decoded");
    // The same choice that Run makes for the decoder: --size when it was given, else the file
    // header. streamWidth_ and streamHeight_ are looked for in H.264 only and stay 0 for other
    // codecs, which then get the plainer message below.
    const uint32_t openW = o_.size[0] ? o_.size[0] : info_.width, openH = o_.size[0] ? o_.size[1] : info_.height;
    if (c_.pictures == 0 && (streamWidth_ > openW || streamHeight_ > openH))
        return Status::Failed(o_.input + ": the stream gave no picture: its pictures are " +
                              std::to_string(streamWidth_) + "x" + std::to_string(streamHeight_) +
                              ", larger than the " + std::to_string(openW) + "x" + std::to_string(openH) +
                              " the decoder was opened for (--size)");
    if (c_.pictures == 0)
        return Status::Failed(o_.input + ": the stream gave no picture (" + std::to_string(c_.packets) +
                              " packet(s) decoded)");
    for (const std::string &m : missing_) std::fprintf(stderr, "kestrova-decode: warning: %s\n", m.c_str());
    // When there was damage as well, the warnings above have named the missing outputs and the
    // damage gives the result.
    if (!missing_.empty() && !(c_.damaged || c_.refused))
        return Status::Fail(tools::kExitDamaged, o_.input + ": decoded, but " + std::to_string(missing_.size()) +
                                                     " output(s) could not be written for want of pictures");
    if (c_.damaged || c_.refused)
        return Status::Fail(tools::kExitDamaged,
                            o_.input + ": " + std::to_string(c_.damaged + c_.refused) +
                                " damaged stretch(es) or refused packet(s) skipped; the intact packets were decoded");
    // Reached only when no stretch or packet was skipped. With 100 access units and pictures
    // accounting for 98, 2 are lost.
    if (PicturesLost() > 0)
        return Status::Fail(tools::kExitDamaged, o_.input + ": decoded, but " + std::to_string(PicturesLost()) +
                                                     " access unit(s) gave no picture");
    return {};
}

}  // namespace kestrova::decode
