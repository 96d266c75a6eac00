/*
 * Turns generated test pictures and noise into Kestrova packets and runs them through the module.
 * Both stream makers encode a video file with external tools, then share one packing step that
 * adds audio, splits the video into access units and stamps each packet by its index. Decoding
 * reduces what comes out to hashes, so two runs can be compared without keeping pictures. The
 * handle passed in must already be open, and its owner releases it.
 */
#include "real_stream.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "streamfile.h"

namespace kestrova::test {

namespace sf = streamfile;

// Stamps rise by 3600 a packet, so packet 2 gets 97200; being distinct, they can identify a
// picture after reordering.
uint32_t PacketTimestamp(size_t i) { return 90000 + 3600 * static_cast<uint32_t>(i); }

namespace {

// Packs the Annex B stream `video`, one access unit a packet, with G.711
// A-law audio, `audioFramesPerPacket` frames of 320 bytes each.
bool PackStream(const std::filesystem::path &dir, const std::filesystem::path &video, sf::VideoCodec codec,
                int32_t width, int32_t height, int frames, int audioFramesPerPacket, PackedStream &out) {
    const auto audio = dir / "audio.alaw";
    // A-law takes one byte a sample at 8000 Hz: 12 packets of 3 frames need 11520 bytes, 1.44 s.
    // The extra second keeps the last packets from running short.
    const double seconds = (frames * audioFramesPerPacket * 320) / 8000.0 + 1;
    if (!Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i anoisesrc=d=" + std::to_string(seconds) +
               ":c=pink:r=8000:a=0.4:seed=7 -c:a pcm_alaw -f alaw '" + audio.string() + "'"))
        return false;
    const Bytes es = ReadFile(video);
    const std::vector<Bytes> audioFrames = SplitFixed(ReadFile(audio), 320);
    out.width = width;
    out.height = height;
    out.units = sf::SplitAccessUnits(es.data(), es.size(), codec);
    out.packets.clear();
    size_t next = 0;
    for (size_t i = 0; i < out.units.size(); ++i) {
        std::vector<Bytes> a;
        // The index runs on across packets, so no audio frame is used twice; once the audio runs
        // out, packets carry fewer frames or none.
        for (int k = 0; k < audioFramesPerPacket && next < audioFrames.size(); ++k) a.push_back(audioFrames[next++]);
        out.packets.push_back(Pack(out.units[i], a, PacketTimestamp(i), 2));  // G.711 A-law
    }
    // Tests pair packets with pictures one to one, so a split that yields another count than was
    // encoded is a failure.
    return static_cast<int>(out.units.size()) == frames;
}

}  // namespace

bool MakePackedStream(const std::filesystem::path &dir, int32_t width, int32_t height, int frames, int keyint,
                      int audioFramesPerPacket, PackedStream &out, bool interlaced) {
    const auto video = dir / "video.264";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // B-frames make decoding order differ from display order, so the decoder holds pictures back
    // and the drain gets exercised.
    if (!Shell("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " +
               std::to_string(frames) + " -pix_fmt yuv420p -f yuv4mpegpipe - | x264 --quiet --demuxer y4m --keyint " +
               std::to_string(keyint) + (interlaced ? " --interlaced --tff" : "") + " --bframes 2 -o '" +
               video.string() + "' -"))
        return false;
    return PackStream(dir, video, sf::VideoCodec::H264, width, height, frames, audioFramesPerPacket, out);
}

bool MakePackedH265Stream(const std::filesystem::path &dir, int32_t width, int32_t height, int frames, int keyint,
                          int audioFramesPerPacket, PackedStream &out) {
    const auto video = dir / "video.265";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (!Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " +
               std::to_string(frames) + " -pix_fmt yuv420p -preset ultrafast -c:v libx265 -x265-params " +
               "log-level=error:bframes=2:keyint=" + std::to_string(keyint) + " -f hevc '" + video.string() + "'"))
        return false;
    return PackStream(dir, video, sf::VideoCodec::H265, width, height, frames, audioFramesPerPacket, out);
}

Bytes Pack(const Bytes &video, const std::vector<Bytes> &audio, uint32_t timestamp, uint8_t coder) {
    sf::Packet p;
    p.timestamp = timestamp;
    p.video = video;
    p.audioCoder = coder;
    p.audio = audio;
    // One size stands for all the frames, so they must be equally long.
    p.audioFrameSize = audio.empty() ? 0 : static_cast<uint16_t>(audio[0].size());
    Bytes raw;
    std::string error;
    if (!sf::EncodePacket(p, raw, error)) std::fprintf(stderr, "packing failed: %s\n", error.c_str());
    return raw;
}

bool DecodeAll(int32_t handle, const std::vector<Bytes> &packets, Outcome &out) {
    DecodeOutput record;
    for (const Bytes &p : packets) {
        if (Decode(handle, p.data(), static_cast<int32_t>(p.size()), &record) == 0)
            out.pictures.emplace_back(record.u32TimeStamp, Hash(record.pucPicture, record.u32PicSize));
        // Pushed even when the packet gave no picture, with 0 for no audio, so entry i stays with
        // packet i.
        out.audio.push_back(record.s32AudioLen > 0 ? Hash(record.pucAudio, static_cast<size_t>(record.s32AudioLen))
                                                   : 0);
    }
    for (int guard = 0; Decode(handle, nullptr, 0, &record) == 0; ++guard) {
        // Up to 65 drained pictures are accepted; a 66th means the drain is not ending.
        if (guard > 64) return false;
        out.pictures.emplace_back(record.u32TimeStamp, Hash(record.pucPicture, record.u32PicSize));
    }
    return true;
}

uint64_t ResidentBytes() {
#if defined(KESTROVA_TEST_EMULATED)
    const struct mallinfo2 m = mallinfo2();
    // Large blocks that malloc maps separately are counted only in the second figure.
    return uint64_t(m.uordblks) + uint64_t(m.hblkhd);
#endif
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long pages = 0, resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &pages, &resident);
    std::fclose(f);
    // The second field counts pages: 2560 pages of 4096 bytes give 10485760. An unreadable file
    // gives 0.
    return n == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace kestrova::test
