// kestrova-decode's run: every packet of the stream file through the
// module, damaged stretches skipped and counted, then the drain; the
// session takes what comes out.

#include "decode.h"
#include "kestrova/kestrova.h"
#include "session.h"
#include "stop.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kestrova::decode {

using tools::IsStdio;

namespace {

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

// The checks of the options before anything is read or written; `muxer`
// is the one that -o is written with (null: no -o).
Status CheckOptions(const Options &o, const Muxer *&muxer) {
    std::vector<std::string> outputs = {o.videoPath, o.audioPath, o.contactSheet, o.userLog, o.frameLog, o.moduleLog};
    for (const Snapshot &s : o.snapshots) outputs.push_back(s.path);
    // What would destroy something first; the question about a file that
    // exists only once the command line is known to be good.
    if (Status s = tools::CheckOutputs({o.input}, outputs, tools::Overwrite::Yes); !s.Ok()) return s;
    muxer = o.videoPath.empty() ? nullptr : FindMuxer(o.format, o.videoPath);
    if (!o.videoPath.empty() && muxer == nullptr)
        return Status::Usage("-o " + o.videoPath +
                             ": the name says no format; name it .mkv, .nut, .y4m or .yuv (raw YUV 4:2:0), or give "
                             "-f " +
                             MuxerNameList());
    const bool container = muxer != nullptr && muxer->container;
    if (o.lossless && !container) return Status::Usage("--lossless is for a Matroska or NUT output (-o FILE.mkv)");
    if (Status s = tools::CheckOutputs({o.input}, outputs, o.overwrite); !s.Ok()) return s;
    if (o.follow && IsStdio(o.input))
        return Status::Usage("--follow reads a file that grows; a pipe needs no --follow");
    return {};
}

// The stream file, followed as it grows with --follow.
Status OpenInput(const Options &o, sf::Reader &reader) {
    if (o.follow) {
        reader.Follow([] { return !tools::StopRequested(); });
        std::error_code e;
        const uintmax_t size = std::filesystem::file_size(o.input, e);
        if (!o.quiet && (e || size < sf::kFileHeaderBytes))
            std::fprintf(stderr, "kestrova-decode: waiting for %s and its header (Ctrl-C gives up)\n", o.input.c_str());
    }
    std::string error;
    if (!reader.Open(o.input, error)) return Status::Failed(error);
    return {};
}

// Every packet as it is read, damage skipped and counted; what was read
// when a stop is asked for is decoded and drained, and the outputs are
// closed whole.
Status DecodePackets(const Options &o, int32_t handle, sf::Reader &reader, Session &session) {
    DecodeOutput out;
    sf::Bytes raw;
    sf::Packet packet;
    sf::Damage damage;
    bool afterDamage = false;
    for (sf::Reader::Result r; (r = reader.Read(raw, packet, damage)) != sf::Reader::Result::End;) {
        if (r == sf::Reader::Result::Damage) {
            session.Damage(o.input, damage);
            afterDamage = true;
            continue;
        }
        std::memset(&out, 0, sizeof out);
        const bool picture = Decode(handle, raw.data(), static_cast<int32_t>(raw.size()), &out) == KESTROVA_OK;
        if (Status s = session.Packet(packet, afterDamage, out, picture, reader.Offset()); !s.Ok()) return s;
        afterDamage = false;
        if (tools::StopRequested()) break;
    }
    return {};
}

}  // namespace

Status Run(const Options &o) {
    const Muxer *muxer = nullptr;
    if (Status s = CheckOptions(o, muxer); !s.Ok()) return s;
    const bool container = muxer != nullptr && muxer->container;
    sf::Reader reader;
    if (Status s = OpenInput(o, reader); !s.Ok()) return s;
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
    Session session(o, muxer, reader.Info(), knownSize);
    // A container's header names the sound's format before the first
    // picture: a file is looked through for it first; a pipe gives sound
    // only when it starts within the packets read by the first picture.
    sf::Packet firstSound;
    const bool soundAhead = container && knownSize && !IsStdio(o.input) && FirstSound(o.input, firstSound);
    if (Status s = session.Open(soundAhead ? &firstSound : nullptr, container && knownSize && !IsStdio(o.input));
        !s.Ok())
        return s;

    if (Status s = DecodePackets(o, module.Handle(), reader, session); !s.Ok()) return s;
    // The pictures the decoder still holds.
    DecodeOutput out{};
    for (int guard = 0; guard < 1024; ++guard) {
        if (Decode(module.Handle(), nullptr, 0, &out) != KESTROVA_OK) break;
        if (Status s = session.DrainedPicture(out); !s.Ok()) return s;
    }
    if (Status s = session.CloseOutputs(); !s.Ok()) return s;
    return session.Summary(reader.Version(), reader.Replaced());
}

}  // namespace kestrova::decode
