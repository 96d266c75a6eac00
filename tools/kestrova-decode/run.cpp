// kestrova-decode's run: every packet of the stream file through the
// module, damaged stretches skipped and counted, then the drain.

#include "audioformat.h"
#include "container.h"
#include "decode.h"
#include "framelog.h"
#include "kestrova/kestrova.h"
#include "progress.h"
#include "stop.h"
#include "wav.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>

namespace kestrova::decode {

using tools::IsStdio;

namespace {

constexpr int kDamageReports = 20;  // then one line says that more were left unsaid

// The module opened for one stream; released and cleaned up on every way out.
class Module {
public:
    Status Open(const uint32_t (&size)[2]) {
        if (Initial() != KESTROVA_OK)
            return Status::Failed(
                "the module could not load its companion libraries (libLumacorde.so, "
                "libTonivale.so)");
        initialised_ = true;
        const int32_t s[2] = {int32_t(size[0]), int32_t(size[1])};
        if (Create(&handle_, s) != KESTROVA_OK) {
            handle_ = -1;
            return Status::Failed("the module could not open a decoder for " + std::to_string(size[0]) + "x" +
                                  std::to_string(size[1]));
        }
        return {};
    }
    ~Module() {
        if (handle_ >= 0) Release(handle_);
        if (initialised_) Cleanup();
    }
    int32_t Handle() const { return handle_; }

private:
    bool initialised_ = false;
    int32_t handle_ = -1;
};

struct Counts {
    uint64_t packets = 0, damaged = 0, damagedBytes = 0, refused = 0;
    uint64_t pictures = 0, frames = 0, assembled = 0, drained = 0, otherSize = 0;
    uint64_t userChanges = 0;
};

// What the user data of the latest output says, and the log of its changes.
class UserData {
public:
    Status Open(const std::string &path) {
        if (path.empty()) return {};
        path_ = path;
        file_.reset(std::fopen(path.c_str(), "w"));
        return file_ ? Status{} : Status::Failed(path + ": " + std::strerror(errno));
    }
    // True when the output's user data differs from the latest.
    Status See(const DecodeOutput &out, uint64_t frame, bool &changed) {
        const std::string text(out.szUserText, strnlen(out.szUserText, sizeof out.szUserText));
        changed = text != text_ || out.u32UserVal1 != v1_ || out.u32UserVal2 != v2_;
        if (!changed) return {};
        text_ = text;
        v1_ = out.u32UserVal1;
        v2_ = out.u32UserVal2;
        if (file_ &&
            std::fprintf(file_.get(), "frame %llu time %s values %u %u text \"%s\"\n", (unsigned long long)frame,
                         TimeText(out.u32TimeStamp).c_str(), v1_, v2_, text_.c_str()) < 0)
            return Status::Failed(path_ + ": write failed");
        return {};
    }
    Status Close() {
        std::FILE *f = file_.release();
        return f && std::fclose(f) != 0 ? Status::Failed(path_ + ": write failed") : Status{};
    }
    std::string Latest() const { return std::to_string(v1_) + ", " + std::to_string(v2_) + ", \"" + text_ + "\""; }

private:
    std::string path_;
    sf::FilePtr file_;
    std::string text_;
    uint32_t v1_ = 0, v2_ = 0;
};

// The sound on the pictures' time line: it starts where the first picture
// starts. Sound that begins later is preceded by silence; sound from before
// the first picture is left out. Until the first picture is out, the sound
// waits here.
//
// When the sound begins is told by the pictures: a packet's sound starts at
// its decoding time, and the picture that the same call hands out is the
// one presented then (the decoder holds back as many pictures as the
// stream reorders). Sound that begins before the first picture is out
// starts a frame step earlier for every call still to go until then.
class SoundLine {
public:
    // The sound's first sample came with the call that handed out a picture
    // presented at `ms`.
    void BeginAt(int64_t ms) {
        if (begun_) return;
        begun_ = true;
        startMs_ = ms;
    }
    // ... with call `call`, before any picture was out.
    void BeginBefore(uint64_t call) {
        if (begun_) return;
        begun_ = early_ = true;
        call_ = call;
    }
    bool Begun() const { return begun_; }
    // The first picture, presented at `ms`, came with call `call`; the
    // sound is `rate` Hz with `channels`, the stream's frame step `frameMs`.
    void FirstPicture(int64_t ms, uint64_t call, int64_t frameMs, uint32_t rate, uint32_t channels) {
        if (picture_) return;
        picture_ = true;
        pictureMs_ = ms;
        pictureCall_ = call;
        frameMs_ = frameMs;
        rate_ = rate;
        frameBytes_ = 2 * size_t(channels);
    }
    // Sound after what came before.
    template <typename Sink>
    Status Add(const uint8_t *pcm, size_t n, Sink &&sink) {
        held_.insert(held_.end(), pcm, pcm + n);
        return Flush(sink);
    }
    // Hands on what is due: nothing before the first picture and the sound.
    template <typename Sink>
    Status Flush(Sink &&sink) {
        if (!picture_ || !begun_) return {};
        if (!aligned_) {
            aligned_ = true;
            if (early_) startMs_ = pictureMs_ - int64_t(pictureCall_ - call_) * frameMs_;
            const int64_t offset = (startMs_ - pictureMs_) * int64_t(rate_) / 1000;  // samples
            if (offset > 0) {
                const std::vector<uint8_t> silence(size_t(offset) * frameBytes_, 0);
                if (Status s = sink(silence.data(), silence.size()); !s.Ok()) return s;
                leadingSilenceMs_ = startMs_ - pictureMs_;
            } else if (offset < 0) {
                dropLeft_ = size_t(-offset) * frameBytes_;
                droppedMs_ = pictureMs_ - startMs_;
            }
        }
        const size_t drop = std::min(dropLeft_, held_.size());
        dropLeft_ -= drop;
        const Status s = sink(held_.data() + drop, held_.size() - drop);
        held_.clear();
        return s;
    }
    // At the end: without any picture the sound goes out as it came.
    template <typename Sink>
    Status End(Sink &&sink) {
        if (!picture_) {
            const Status s = sink(held_.data(), held_.size());
            held_.clear();
            return s;
        }
        return Flush(sink);
    }
    int64_t LeadingSilenceMs() const { return leadingSilenceMs_; }
    int64_t DroppedMs() const { return droppedMs_; }

private:
    bool begun_ = false, early_ = false, picture_ = false, aligned_ = false;
    uint64_t call_ = 0, pictureCall_ = 0;
    int64_t startMs_ = 0, pictureMs_ = 0, frameMs_ = 40, leadingSilenceMs_ = 0, droppedMs_ = 0;
    uint32_t rate_ = 8000;
    size_t frameBytes_ = 2, dropLeft_ = 0;
    std::vector<uint8_t> held_;
};

// A packet read for decoding.
struct Queued {
    sf::Bytes raw;
    sf::Packet packet;
    bool afterDamage;  // a damaged stretch came before it
};

// The format of an output by -f or the name: matroska, nut, y4m or raw.
std::string VideoFormat(const Options &o) {
    if (!o.format.empty()) return o.format;
    auto ends = [&](const char *tail) {
        const size_t n = std::strlen(tail);
        return o.videoPath.size() >= n && o.videoPath.compare(o.videoPath.size() - n, n, tail) == 0;
    };
    if (ends(".mkv") || ends(".mka")) return "matroska";
    if (ends(".nut")) return "nut";
    if (IsStdio(o.videoPath) || ends(".y4m")) return "y4m";
    return "raw";
}

// The first packet with sound in a stream file that can be read twice.
bool FirstSound(const std::string &path, sf::Packet &found) {
    sf::Reader r;
    std::string error;
    if (!r.Open(path, error)) return false;
    sf::Bytes raw;
    sf::Damage damage;
    for (sf::Reader::Result res; (res = r.Read(raw, found, damage)) != sf::Reader::Result::End;)
        if (res == sf::Reader::Result::Packet && !found.audio.empty()) return true;
    return false;
}

}  // namespace

Status Run(const Options &o) {
    if (IsStdio(o.videoPath) && IsStdio(o.audioPath))
        return Status::Usage("-o - and --wav - cannot both go to standard output");
    const std::string format = o.videoPath.empty() ? "" : VideoFormat(o);
    const bool container = format == "matroska" || format == "nut";
    if (o.lossless && !container) return Status::Usage("--lossless is for a Matroska or NUT output (-o FILE.mkv)");
    std::vector<std::string> outputs = {o.videoPath, o.audioPath, o.contactSheet, o.userLog, o.frameLog};
    for (const Snapshot &s : o.snapshots) outputs.push_back(s.path);
    if (Status s = tools::CheckOutputs({o.input}, outputs, o.overwrite); !s.Ok()) return s;
    if (o.follow && IsStdio(o.input))
        return Status::Usage("--follow reads a file that grows; a pipe needs no --follow");
    sf::Reader reader;
    std::string error;
    if (!reader.Open(o.input, error)) return Status::Failed(error);
    if (o.follow) reader.Follow([] { return !tools::StopRequested(); });
    // The share of the input read so far, when its end is known.
    const uint64_t knownSize = o.follow ? 0 : reader.FileSize();
    for (const Snapshot &s : o.snapshots)
        if (!s.frame && knownSize == 0)
            return Status::Usage("--snapshot " + s.path + " without :FRAME takes the middle picture, which needs a " +
                                 "file of known size (not a pipe or --follow); give FILE.png:FRAME");
    uint32_t size[2] = {o.size[0], o.size[1]};
    if (size[0] == 0) {
        size[0] = reader.Info().width;
        size[1] = reader.Info().height;
    }
    if (size[0] == 0 || size[1] == 0) return Status::Usage(o.input + ": the file gives no picture size; use --size");

    Module module;
    if (Status s = module.Open(size); !s.Ok()) return s;
    VideoOut video;
    ContainerOut box;
    tools::PcmWriter audio;
    UserData user;
    FrameLog frameLog;
    PictureTaps taps(o);
    if (container) box.Open(o.videoPath, format, o.lossless);
    for (Status s :
         {video.Open(container ? "" : o.videoPath, format == "y4m", reader.Info()),
          o.audioPath.empty() ? Status{} : audio.Open(o.audioPath), user.Open(o.userLog), frameLog.Open(o.frameLog)})
        if (!s.Ok()) return s;

    Counts c;
    int audioCoder = -1;
    int32_t rate = 8000, channels = 1;
    auto learnFormat = [&](const sf::Packet &p) {
        // The sound's format: what the audio library says the codec id decodes to.
        audioCoder = p.audioCoder;
        const sf::Bytes &first = p.audio.front();
        if (!LoadedAudioFormat(audioCoder, first.data(), int32_t(first.size()), &rate, &channels)) {
            std::fprintf(stderr, "kestrova-decode: audio codec %d has no known output format; assuming 8000 Hz mono\n",
                         audioCoder);
            rate = 8000;
            channels = 1;
        }
        audio.SetFormat(uint32_t(rate), uint32_t(channels));
    };
    // A container's header names the sound's format before the first
    // picture: a file is looked through for it first; a pipe gives sound
    // only when it starts within the packets read by the first picture.
    sf::Packet firstSound;
    if (container && knownSize && !IsStdio(o.input) && FirstSound(o.input, firstSound)) learnFormat(firstSound);

    tools::Progress progress(!o.quiet && tools::IsTerminal(stderr));
    bool middle = false;
    SoundLine sound;
    bool soundLost = false;  // sound that a container started without sound streams cannot take
    auto soundSink = [&](const uint8_t *pcm, size_t n) -> Status {
        if (!o.audioPath.empty())
            if (Status s = audio.Write(pcm, n); !s.Ok()) return s;
        return box.Started() ? box.Sound(pcm, n) : Status{};
    };
    const int64_t frameMs = std::max<int64_t>(1, int64_t{1000} * reader.Info().fpsDen / reader.Info().fpsNum);
    int64_t firstMs = 0, lastMs = -frameMs;
    bool damageSincePicture = false;
    uint64_t packetIndex = 0;

    // Every picture that is written goes through here.
    auto emit = [&](const Picture &p, const char *kind, const DecodeOutput &out) -> Status {
        bool written = false;
        if (Status s = video.Write(p, written); !s.Ok()) return s;  // also the size of the first, for all outputs
        if (!written) {
            ++c.otherSize;
            return {};
        }
        const int64_t ms = p.timestamp ? int64_t(p.timestamp) - 1 : lastMs + frameMs;
        lastMs = ms;
        if (c.pictures == 0) {
            firstMs = ms;
            if (container) {
                const bool withSound = audioCoder >= 0;
                if (Status s = box.Start(p.width, p.rows, withSound ? uint32_t(rate) : 0, uint32_t(channels)); !s.Ok())
                    return s;
                soundLost = !withSound;
            }
            sound.FirstPicture(ms, packetIndex, frameMs, uint32_t(rate), uint32_t(channels));
            if (Status s = sound.Flush(soundSink); !s.Ok()) return s;
        }
        if (container)
            if (Status s = box.Picture(p.bytes, p.size, ms - firstMs); !s.Ok()) return s;
        if (Status s = taps.Take(c.pictures, p, middle); !s.Ok()) return s;
        const std::string text(out.szUserText, strnlen(out.szUserText, sizeof out.szUserText));
        if (Status s = frameLog.Add({c.pictures, packetIndex, p.timestamp, kind, p.width, p.rows, p.size,
                                     damageSincePicture, text, out.u32UserVal1, out.u32UserVal2});
            !s.Ok())
            return s;
        damageSincePicture = false;
        ++c.pictures;
        return {};
    };
    // A picture of a call: an assembled frame of two fields has 2H rows.
    auto take = [&](const DecodeOutput &out, bool drained, bool &taken) -> Status {
        taken = false;
        const uint32_t w = out.u32PicWidth, h = out.u32PicHeight;
        const bool assembled = out.u32PicSize == 3u * w * h;
        const uint32_t rows = assembled ? 2 * h : h;
        if (!out.pucPicture || w == 0 || h == 0 || out.u32PicSize != w * rows + 2 * (w / 2) * (rows / 2)) {
            ++c.otherSize;
            return {};
        }
        const uint64_t before = c.pictures;
        if (Status s = emit({out.pucPicture, w, rows, out.u32PicSize, out.u32TimeStamp},
                            drained     ? "drained"
                            : assembled ? "field pair"
                                        : "frame",
                            out);
            !s.Ok())
            return s;
        taken = c.pictures > before;
        if (taken && !drained) ++(assembled ? c.assembled : c.frames);
        return {};
    };
    // The drain hands out the fields of an interlaced picture one by one, as
    // they are: two in a row that are half as high as the stream's frames
    // are woven back into a frame (first field on the even rows).
    sf::Bytes firstField, frame;
    auto takeDrained = [&](const DecodeOutput &out, bool &taken) -> Status {
        const uint32_t w = out.u32PicWidth, h = out.u32PicHeight;
        const bool field =
            w == video.Width() && 2 * h == video.Rows() && w % 2 == 0 && h % 2 == 0 && out.u32PicSize == w * h * 3 / 2;
        if (!field) return take(out, true, taken);
        taken = false;
        if (firstField.empty()) {
            firstField.assign(out.pucPicture, out.pucPicture + out.u32PicSize);
            return {};
        }
        frame.assign(2 * firstField.size(), 0);
        const uint8_t *fields[2] = {firstField.data(), out.pucPicture};
        size_t off = 0;
        for (const auto &[pw, ph] : {std::pair{w, h}, std::pair{w / 2, h / 2}, std::pair{w / 2, h / 2}}) {
            for (uint32_t y = 0; y < 2 * ph; ++y)
                std::memcpy(&frame[2 * off + size_t{y} * pw], fields[y % 2] + off + size_t{y / 2} * pw, pw);
            off += size_t{pw} * ph;
        }
        firstField.clear();
        const uint64_t before = c.pictures;
        if (Status s = emit({frame.data(), w, 2 * h, uint32_t(frame.size()), out.u32TimeStamp}, "drained", out);
            !s.Ok())
            return s;
        taken = c.pictures > before;
        return {};
    };
    auto seeUserData = [&](const DecodeOutput &out, bool taken) -> Status {
        bool changed = false;
        if (Status s = user.See(out, taken ? c.pictures - 1 : c.pictures, changed); !s.Ok()) return s;
        c.userChanges += changed;
        return {};
    };

    std::deque<Queued> ahead;
    bool ended = false, pendingDamage = false;
    // Reads the next packet, past any damage.
    auto fill = [&]() {
        while (!ended && ahead.empty()) {
            Queued q{{}, {}, false};
            sf::Damage damage;
            const sf::Reader::Result r = reader.Read(q.raw, q.packet, damage);
            if (r == sf::Reader::Result::End) {
                ended = true;
                break;
            }
            if (r == sf::Reader::Result::Damage) {
                ++(damage.refused ? c.refused : c.damaged);
                c.damagedBytes += damage.bytes;
                pendingDamage = true;
                progress.Clear();
                const uint64_t reports = c.damaged + c.refused;
                if (reports <= kDamageReports)
                    std::fprintf(stderr, "kestrova-decode: %s: damage at offset %llu: %s; %llu bytes skipped\n",
                                 o.input.c_str(), (unsigned long long)damage.offset, damage.what.c_str(),
                                 (unsigned long long)damage.bytes);
                else if (reports == kDamageReports + 1)
                    std::fprintf(stderr, "kestrova-decode: %s: more damage; only the summary counts it\n",
                                 o.input.c_str());
                continue;
            }
            q.afterDamage = pendingDamage;
            pendingDamage = false;
            ahead.push_back(std::move(q));
            if (tools::StopRequested()) break;
        }
    };

    DecodeOutput out;
    for (;;) {
        fill();
        if (ahead.empty()) break;
        Queued q = std::move(ahead.front());
        ahead.pop_front();
        const sf::Packet &packet = q.packet;
        packetIndex = c.packets++;
        damageSincePicture = damageSincePicture || q.afterDamage;
        middle = middle || (knownSize && reader.Offset() * 2 >= knownSize);
        if (!packet.audio.empty() && audioCoder < 0) learnFormat(packet);
        std::memset(&out, 0, sizeof out);
        bool taken = false;
        if (Decode(module.Handle(), q.raw.data(), int32_t(q.raw.size()), &out) == KESTROVA_OK)
            if (Status s = take(out, false, taken); !s.Ok()) return s;
        if (!packet.audio.empty() && !sound.Begun()) {
            if (c.pictures == 0) sound.BeginBefore(packetIndex);
            else sound.BeginAt(taken ? lastMs : lastMs + frameMs);
        }
        if (out.pucAudio && out.s32AudioLen > 0)
            if (Status s = sound.Add(out.pucAudio, size_t(out.s32AudioLen), soundSink); !s.Ok()) return s;
        if (Status s = seeUserData(out, taken); !s.Ok()) return s;
        progress.Update(knownSize ? double(reader.Offset()) / double(knownSize) : -1, c.packets, c.pictures);
        // What was read is decoded and drained; the outputs are closed whole.
        if (tools::StopRequested()) ended = true;
    }
    middle = true;
    // The pictures the decoder still holds.
    for (int guard = 0; guard < 1024; ++guard) {
        if (Decode(module.Handle(), nullptr, 0, &out) != KESTROVA_OK) break;
        bool taken = false;
        if (Status s = takeDrained(out, taken); !s.Ok()) return s;
        c.drained += taken;
        if (Status s = seeUserData(out, taken); !s.Ok()) return s;
    }
    if (!firstField.empty()) ++c.otherSize;  // a field without its second
    // No picture at all: the sound as it came.
    if (Status s = sound.End(soundSink); !s.Ok()) return s;
    progress.Clear();
    for (Status s : {video.Close(), box.Close(), audio.Close(), user.Close(), frameLog.Close()})
        if (!s.Ok()) return s;
    if (soundLost && audioCoder >= 0)
        std::fprintf(stderr,
                     "kestrova-decode: warning: %s has no sound: it began after the first picture on a pipe; "
                     "--wav has it\n",
                     o.videoPath.c_str());
    std::vector<std::string> missing;
    const Status tapped =
        taps.Finish(c.pictures,
                    std::filesystem::path(o.input).filename().string() + "  " + std::to_string(c.pictures) +
                        " frames  " + std::to_string(video.Width()) + "x" + std::to_string(video.Rows()),
                    missing);

    if (!o.quiet) {
        const double wall = progress.Elapsed();
        const double seconds = audioCoder >= 0 ? double(audio.Bytes()) / (2.0 * rate * channels) : 0;
        std::fprintf(
            stderr,
            "%s: version %u stream file, %ux%u at %u/%u fps\n"
            "  packets    %llu decoded, %llu damaged stretch(es) and %llu refused packet(s) (%llu bytes skipped)\n"
            "  pictures   %llu (%llu frames, %llu assembled field pairs, %llu from the drain), %ux%u",
            o.input.c_str(), reader.Version(), reader.Info().width, reader.Info().height, reader.Info().fpsNum,
            reader.Info().fpsDen, (unsigned long long)c.packets, (unsigned long long)c.damaged,
            (unsigned long long)c.refused, (unsigned long long)c.damagedBytes, (unsigned long long)c.pictures,
            (unsigned long long)c.frames, (unsigned long long)c.assembled, (unsigned long long)c.drained, video.Width(),
            video.Rows());
        if (c.otherSize) std::fprintf(stderr, ", %llu of another size not written", (unsigned long long)c.otherSize);
        if (audioCoder >= 0) {
            std::fprintf(stderr, "\n  audio      %.2f s (%llu bytes of 16-bit PCM, %d Hz, %d channel(s), codec %d)",
                         seconds, (unsigned long long)audio.Bytes(), rate, channels, audioCoder);
            if (sound.LeadingSilenceMs() > 0)
                std::fprintf(stderr, ", %lld ms of silence first", (long long)sound.LeadingSilenceMs());
            if (sound.DroppedMs() > 0)
                std::fprintf(stderr, ", %lld ms before the first picture left out", (long long)sound.DroppedMs());
        } else {
            std::fprintf(stderr, "\n  audio      none");
        }
        std::fprintf(stderr, "\n  user data  %llu change(s)%s%s\n  time       %.2f s, %.1f frames per second\n",
                     (unsigned long long)c.userChanges, c.userChanges ? ", latest " : "",
                     c.userChanges ? user.Latest().c_str() : "", wall, wall > 0 ? c.pictures / wall : 0.0);
        if (tools::StopRequested())
            std::fprintf(stderr, "  stopped    %s; what was read is decoded\n",
                         tools::StopSignal() == SIGPIPE ? "as the reader of standard output went away" : "by a signal");
    }
    if (!tapped.Ok()) return tapped;
    if (reader.Replaced())
        return Status::Fail(tools::kExitDamaged, o.input +
                                                     ": the file became shorter while it was followed (cut, or "
                                                     "replaced by a new recording); what was read before is decoded");
    if (c.pictures == 0)
        return Status::Failed(o.input + ": the stream gave no picture (" + std::to_string(c.packets) +
                              " packet(s) decoded)");
    for (const std::string &m : missing) std::fprintf(stderr, "kestrova-decode: warning: %s\n", m.c_str());
    if (!missing.empty() && !(c.damaged || c.refused))
        return Status::Fail(tools::kExitDamaged, o.input + ": decoded, but " + std::to_string(missing.size()) +
                                                     " output(s) could not be written for want of pictures");
    if (c.damaged || c.refused)
        return Status::Fail(tools::kExitDamaged,
                            o.input + ": " + std::to_string(c.damaged + c.refused) +
                                " damaged stretch(es) or refused packet(s) skipped; the intact packets were decoded");
    return {};
}

}  // namespace kestrova::decode
