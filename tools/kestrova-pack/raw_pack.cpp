// kestrova-pack's raw input: an H.264 or H.265 Annex B file and an already
// encoded audio file whose codec id and frame size are given.

#include "files.h"
#include "media/adts.h"
#include "media/wav.h"
#include "pack.h"
#include "picture_order.h"

#include <algorithm>
#include <cstdio>

namespace kestrova::pack {

namespace {

constexpr int kAacAdtsCoder = 5;  // Tonivale's AAC in ADTS: frames of varying size

// The whole file ("-": standard input).
Status ReadAll(const std::string &path, sf::Bytes &bytes) {
    tools::ToolFile in;
    if (Status s = in.Open(path, "rb"); !s.Ok()) return s;
    bytes.clear();
    uint8_t chunk[1 << 16];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in.Get())) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(in.Get())) return Status::Failed(path + ": read failed");
    return {};
}

// The audio frames of the raw audio file.
Status ReadAudioFrames(const Options &o, std::vector<sf::Bytes> &frames) {
    sf::Bytes raw;
    if (Status s = ReadAll(o.rawAudio, raw); !s.Ok()) return s;
    std::string error;
    if (o.rawCoder == kAacAdtsCoder) {
        if (!media::SplitAdts(raw.data(), raw.size(), frames, error)) return Status::Failed(o.rawAudio + ": " + error);
        return {};
    }
    media::WavData wav{0, raw.size(), 0};
    media::FindWavData(raw.data(), raw.size(), wav, error);
    if (!error.empty()) return Status::Failed(o.rawAudio + ": " + error);
    const uint8_t *bytes = raw.data() + wav.offset;
    const size_t frameSize = o.rawFrameSize >= 0 ? size_t(o.rawFrameSize) : wav.blockAlign;
    if (frameSize == 0) return Status::Usage("--aframe-size is needed for " + o.rawAudio);
    if (wav.bytes % frameSize != 0)
        std::fprintf(stderr, "kestrova-pack: dropping %zu audio bytes after the last whole frame\n",
                     wav.bytes % frameSize);
    for (size_t pos = 0; pos + frameSize <= wav.bytes; pos += frameSize)
        frames.emplace_back(bytes + pos, bytes + pos + frameSize);
    return {};
}

}  // namespace

// Each access unit's number in presentation order.
Status PresentationRanks(const std::vector<sf::Bytes> &units, sf::VideoCodec codec, std::vector<uint64_t> &ranks) {
    PictureOrder order;
    // The whole stream is at hand: every unit waits for its sequence's end.
    if (!order.Open(codec, units.size())) return Status::Failed("libavcodec has no H.264 parser");
    for (const sf::Bytes &u : units) order.Add(u);
    order.Finish();
    ranks.assign(units.size(), 0);
    for (const PictureOrder::Placed &p : order.Take()) ranks[p.unit] = p.rank;
    return {};
}

Status PackRaw(const Options &o) {
    sf::Bytes es;
    if (Status s = ReadAll(o.rawVideo, es); !s.Ok()) return s;
    const sf::VideoCodec codec = sf::DetectCodec(es.data(), es.size());
    std::vector<sf::Bytes> units = sf::SplitAccessUnits(es.data(), es.size(), codec);
    if (codec == sf::VideoCodec::H265)
        for (sf::Bytes &u : units) sf::ParameterSetsFirst(u);
    // Field-coded H.265: a picture per field, two to a frame of the clock.
    const uint32_t picturesPerFrame =
        codec == sf::VideoCodec::H265 && sf::CodesFieldsAsPictures(es.data(), es.size()) ? 2 : 1;
    if (units.empty())
        return Status::Failed(o.rawVideo + ": no " + sf::CodecName(codec) + " access units (not an Annex B stream?)");
    uint32_t width = o.size[0], height = o.size[1];
    if (width == 0 && !sf::FindPictureSize(es.data(), es.size(), width, height, codec))
        return Status::Failed(o.rawVideo + ": no readable sequence parameter set; give --size");
    for (const UserDataAt &u : o.userData)
        if (u.unit >= units.size())
            return Status::Usage("--user-data for access unit " + std::to_string(u.unit) + ", but the stream has " +
                                 std::to_string(units.size()));

    std::vector<sf::Bytes> audio;
    if (!o.rawAudio.empty())
        if (Status s = ReadAudioFrames(o, audio); !s.Ok()) return s;

    std::vector<uint64_t> ranks;
    if (Status s = PresentationRanks(units, codec, ranks); !s.Ok()) return s;

    const uint32_t fpsNum = o.fpsNum ? o.fpsNum : 25, fpsDen = o.fpsNum ? o.fpsDen : 1;
    PartialOutput partial(o.output);  // after the writer: removed once it is closed
    sf::Writer w;
    std::string error;
    if (!w.Open(o.output, {width, height, fpsNum, fpsDen}, error)) return Status::Failed(error);
    partial.Created();
    const size_t n = units.size();
    size_t audioBytes = 0;
    // Audio frames spread over the packets in proportion.
    for (size_t i = 0; i < n; ++i) {
        sf::Packet p;
        // The picture's time in milliseconds from the start, never 0 (0
        // means "no timestamp"): the stream has none of its own, so each
        // picture takes its place in presentation order on the frame clock.
        p.timestamp = static_cast<uint32_t>(1 + ranks[i] * 1000 * fpsDen / (uint64_t{fpsNum} * picturesPerFrame));
        p.video = std::move(units[i]);
        AddUserData(o, i, codec, p.video);
        p.audioCoder = static_cast<uint8_t>(std::max(o.rawCoder, 0));
        const size_t from = audio.size() * i / n, to = audio.size() * (i + 1) / n;
        size_t size = 0;
        for (size_t k = from; k < to; ++k) size = std::max(size, audio[k].size());
        if (size > 0xFFFF) return Status::Failed("an audio frame is larger than 65535 bytes");
        p.audioFrameSize = static_cast<uint16_t>(size);
        for (size_t k = from; k < to; ++k) {
            audio[k].resize(size, 0);  // ADTS frames, whose sizes vary, padded to the packet's frame size
            p.audio.push_back(std::move(audio[k]));
            audioBytes += size;
        }
        if (!w.Write(p, error)) return Status::Failed("access unit " + std::to_string(i) + ": " + error);
    }
    if (!w.Close(error)) return Status::Failed(error);
    if (!o.quiet)
        std::fprintf(stderr, "kestrova-pack: %zu packets of %s, %ux%u, %zu audio frames (%zu bytes, codec %d) -> %s\n",
                     n, sf::CodecName(codec), width, height, audio.size(), audioBytes, std::max(o.rawCoder, 0),
                     o.output.c_str());
    return partial.Keep({});
}

}  // namespace kestrova::pack
