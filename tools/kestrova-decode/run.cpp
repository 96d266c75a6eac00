// kestrova-decode's run: every packet of the stream file through the
// module, damaged stretches skipped and counted, then the drain.

#include "audioformat.h"
#include "decode.h"
#include "kestrova/kestrova.h"
#include "progress.h"
#include "stop.h"
#include "wav.h"

#include <cerrno>
#include <cstring>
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

}  // namespace

Status Run(const Options &o) {
    if (IsStdio(o.videoPath) && IsStdio(o.audioPath))
        return Status::Usage("-o - and --wav - cannot both go to standard output");
    std::vector<std::string> outputs = {o.videoPath, o.audioPath, o.contactSheet, o.userLog};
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
    tools::PcmWriter audio;
    UserData user;
    PictureTaps taps(o);
    for (Status s : {video.Open(o.videoPath, reader.Info()), o.audioPath.empty() ? Status{} : audio.Open(o.audioPath),
                     user.Open(o.userLog)})
        if (!s.Ok()) return s;

    Counts c;
    int audioCoder = -1;
    int32_t rate = 8000, channels = 1;
    tools::Progress progress(!o.quiet && tools::IsTerminal(stderr));
    bool middle = false;

    // Both: the picture written, or counted as one of another size.
    auto write = [&](const Picture &p) -> Status {
        bool written = false;
        if (Status s = video.Write(p, written); !s.Ok()) return s;
        if (!written) {
            ++c.otherSize;
            return {};
        }
        if (Status s = taps.Take(c.pictures, p, middle); !s.Ok()) return s;
        ++c.pictures;
        return {};
    };
    // A picture of a call: an assembled frame of two fields has 2H rows.
    auto take = [&](const DecodeOutput &out, bool &taken) -> Status {
        taken = false;
        const uint32_t w = out.u32PicWidth, h = out.u32PicHeight;
        const bool assembled = out.u32PicSize == 3u * w * h;
        const uint32_t rows = assembled ? 2 * h : h;
        if (!out.pucPicture || w == 0 || h == 0 || out.u32PicSize != w * rows + 2 * (w / 2) * (rows / 2)) {
            ++c.otherSize;
            return {};
        }
        const uint64_t before = c.pictures;
        if (Status s = write({out.pucPicture, w, rows, out.u32PicSize, out.u32TimeStamp}); !s.Ok()) return s;
        taken = c.pictures > before;
        if (taken) ++(assembled ? c.assembled : c.frames);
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
        if (!field) return take(out, taken);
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
        if (Status s = write({frame.data(), w, 2 * h, uint32_t(frame.size()), out.u32TimeStamp}); !s.Ok()) return s;
        taken = c.pictures > before;
        if (taken) ++c.assembled;
        return {};
    };
    auto seeUserData = [&](const DecodeOutput &out, bool taken) -> Status {
        bool changed = false;
        if (Status s = user.See(out, taken ? c.pictures - 1 : c.pictures, changed); !s.Ok()) return s;
        c.userChanges += changed;
        return {};
    };

    sf::Bytes raw;
    sf::Packet packet;
    sf::Damage damage;
    DecodeOutput out;
    for (;;) {
        const sf::Reader::Result r = reader.Read(raw, packet, damage);
        if (r == sf::Reader::Result::End) break;
        if (r == sf::Reader::Result::Damage) {
            ++(damage.refused ? c.refused : c.damaged);
            c.damagedBytes += damage.bytes;
            progress.Clear();
            const uint64_t reports = c.damaged + c.refused;
            if (reports <= kDamageReports)
                std::fprintf(stderr, "kestrova-decode: %s: damage at offset %llu: %s; %llu bytes skipped\n",
                             o.input.c_str(), (unsigned long long)damage.offset, damage.what.c_str(),
                             (unsigned long long)damage.bytes);
            else if (reports == kDamageReports + 1)
                std::fprintf(stderr, "kestrova-decode: %s: more damage; only the summary counts it\n", o.input.c_str());
            continue;
        }
        ++c.packets;
        middle = middle || (knownSize && reader.Offset() * 2 >= knownSize);
        if (!packet.audio.empty() && audioCoder < 0) {
            // The WAV format: what the audio library says the codec id decodes to.
            audioCoder = packet.audioCoder;
            const sf::Bytes &first = packet.audio.front();
            if (!LoadedAudioFormat(audioCoder, first.data(), int32_t(first.size()), &rate, &channels)) {
                std::fprintf(stderr,
                             "kestrova-decode: audio codec %d has no known output format; assuming 8000 Hz "
                             "mono\n",
                             audioCoder);
                rate = 8000;
                channels = 1;
            }
            audio.SetFormat(uint32_t(rate), uint32_t(channels));
        }
        std::memset(&out, 0, sizeof out);
        bool taken = false;
        if (Decode(module.Handle(), raw.data(), int32_t(raw.size()), &out) == KESTROVA_OK)
            if (Status s = take(out, taken); !s.Ok()) return s;
        if (out.pucAudio && out.s32AudioLen > 0)
            if (Status s = audio.Write(out.pucAudio, size_t(out.s32AudioLen)); !s.Ok()) return s;
        if (Status s = seeUserData(out, taken); !s.Ok()) return s;
        progress.Update(knownSize ? double(reader.Offset()) / double(knownSize) : -1, c.packets, c.pictures);
        if (tools::StopRequested()) break;  // what was read is decoded and drained; the outputs are closed whole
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
    progress.Clear();
    for (Status s : {video.Close(), audio.Close(), user.Close()})
        if (!s.Ok()) return s;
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
        if (audioCoder >= 0)
            std::fprintf(stderr, "\n  audio      %.2f s (%llu bytes of 16-bit PCM, %d Hz, %d channel(s), codec %d)",
                         seconds, (unsigned long long)audio.Bytes(), rate, channels, audioCoder);
        else std::fprintf(stderr, "\n  audio      none");
        std::fprintf(stderr, "\n  user data  %llu change(s)%s%s\n  time       %.2f s, %.1f frames per second\n",
                     (unsigned long long)c.userChanges, c.userChanges ? ", latest " : "",
                     c.userChanges ? user.Latest().c_str() : "", wall, wall > 0 ? c.pictures / wall : 0.0);
    }
    if (!tapped.Ok()) return tapped;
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
