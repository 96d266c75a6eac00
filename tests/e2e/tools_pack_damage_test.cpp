// kestrova-pack on damaged and unusable inputs: every access unit that the
// Annex B filter or the demuxer refuses, and a recording cut short, is
// counted as damage (status 3, what could be packed is kept); a pack that
// fails removes the stream file it began; an MP4 on standard input is
// refused for what it is.

#include "tools_pack_support.h"

#include <functional>

namespace kestrova::test {
namespace {

class PackDamageTest : public ToolsTest {
protected:
    // A 3 s recording: 176x144 H.264 with B-frames, AAC unless `audio` is
    // false, in the container that `name` ends in; MP4 with its index first.
    std::filesystem::path Make(const std::string &name, bool audio = true) {
        const auto path = dir_ / name;
        if (!Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25:duration=3 " +
                   std::string(audio ? "-f lavfi -i sine=duration=3 -c:a aac " : "") +
                   "-c:v libx264 -bf 2 -g 25 -pix_fmt yuv420p -movflags +faststart '" + path.string() + "'"))
            return {};
        return path;
    }
};

uint32_t Be32(const Bytes &b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The offsets of the 4-byte NAL lengths in the samples of a video-only MP4,
// whose samples lie back to back in its mdat box.
std::vector<size_t> NalLengthFields(const Bytes &mp4) {
    std::vector<size_t> fields;
    const std::string text(mp4.begin(), mp4.end());
    const size_t box = text.find("mdat");
    if (box == std::string::npos || box < 4) return fields;
    const size_t end = std::min(mp4.size(), box - 4 + Be32(mp4, box - 4));
    for (size_t at = box + 4; at + 4 <= end; at += 4 + Be32(mp4, at)) fields.push_back(at);
    return fields;
}

TEST_F(PackDamageTest, RefusedAndCutInputIsCountedAsDamage) {
    const struct {
        const char *name, *file;
        bool audio;
        std::function<void(Bytes &)> damage;
    } cases[] = {
        {"the first sample's NAL length", "v.mp4", false,
         [](Bytes &b) {
             const auto fields = NalLengthFields(b);
             ASSERT_GT(fields.size(), 50u);
             b[fields[0]] = 0x7F;
         }},
        {"a NAL length in the middle", "v.mp4", false,
         [](Bytes &b) {
             const auto fields = NalLengthFields(b);
             ASSERT_GT(fields.size(), 50u);
             b[fields[fields.size() / 2]] = 0x7F;
         }},
        {"an MP4 cut short", "a.mp4", true, [](Bytes &b) { b.resize(b.size() * 6 / 10); }},
        {"a Matroska file cut short", "a.mkv", true, [](Bytes &b) { b.resize(b.size() * 6 / 10); }},
        {"an MPEG-TS file cut inside a packet", "a.ts", true, [](Bytes &b) { b.resize(b.size() / 188 * 94 + 100); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto good = Make(c.file, c.audio);
        ASSERT_FALSE(good.empty());
        const Outcome whole = Run(KESTROVA_PACK, "'" + good.string() + "' -y -o " + P("whole.kst"));
        ASSERT_EQ(whole.status, 0) << whole.err;
        Bytes bad = ReadFile(good);
        c.damage(bad);
        const std::string name = std::string("bad.") + good.extension().string().substr(1);
        WriteFile(dir_ / name, bad);
        const Outcome o = Run(KESTROVA_PACK, P(name) + " -y -o " + P("bad.kst"));
        EXPECT_EQ(o.status, 3) << o.err;
        EXPECT_NE(o.err.find("damaged input packet(s)"), std::string::npos) << o.err;
        // What could be packed is kept.
        const size_t packets = PacketOffsets(ReadFile(dir_ / "bad.kst")).size();
        EXPECT_GT(packets, 0u);
        EXPECT_LT(packets, PacketOffsets(ReadFile(dir_ / "whole.kst")).size());
    }
}

// An access unit that no packet can hold (2 MiB or more) fails the pack,
// and the stream file it began is removed, whichever way in.
TEST_F(PackDamageTest, AFailedPackRemovesItsOutput) {
    ASSERT_TRUE(
        Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=176x144:rate=25:duration=1 "
              "-c:v libx264 -bf 0 -f h264 " +
              P("small.264")));
    Bytes es = ReadFile(dir_ / "small.264");
    // Filler data in the last access unit: 2.1 MiB.
    es.insert(es.end(), {0, 0, 0, 1, 0x0C});
    es.insert(es.end(), 2200000, 0xFF);
    es.push_back(0x80);
    WriteFile(dir_ / "huge.264", es);
    for (const char *way : {"", "--video "}) {
        SCOPED_TRACE(*way ? way : "INPUT");
        WriteFile(dir_ / "out.kst", Bytes(100, 1));  // an old file that -y lets it replace
        const Outcome o = Run(KESTROVA_PACK, std::string(way) + P("huge.264") + " -y -o " + P("out.kst"));
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find("exceeds 2097151"), std::string::npos) << o.err;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.kst"));
    }
}

// An MP4 whose index lies after its samples cannot be read from a pipe.
TEST_F(PackDamageTest, AnMp4OnStandardInputNeedsASeekableFile) {
    const auto mp4 = dir_ / "big.mp4";
    ASSERT_TRUE(
        Shell("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=640x480:rate=25:duration=8 "
              "-c:v libx264 -preset ultrafast -g 25 '" +
              mp4.string() + "'"));
    const Outcome o = Run(KESTROVA_PACK, "- -y -o " + P("pipe.kst") + " < '" + mp4.string() + "'");
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("needs a seekable file"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pipe.kst"));
}

}  // namespace
}  // namespace kestrova::test
