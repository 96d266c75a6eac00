// kestrova-decode on damaged stream files: it reports each damaged stretch
// with its offset, finds the next packet by its sync word, decodes every
// intact packet and ends with status 3.

#include "tool_run.h"

#include <cstring>
#include <functional>

namespace kestrova::test {
namespace {

// Packs a fresh recording for each test and keeps its bytes and packet offsets. Tests damage
// copies, so the offsets stay true for good_.
class DamageTest : public ToolsTest {
protected:
    void SetUp() override {
        ToolsTest::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to stop by
        // itself.
        if (IsSkipped()) return;
        ASSERT_FALSE(MakeRecording("rec.mp4").empty());
        ASSERT_EQ(Run(KESTROVA_PACK, P("rec.mp4") + " -o " + P("good.kst") + " --audio g711a").status, 0);
        good_ = ReadFile(dir_ / "good.kst");
        at_ = PacketOffsets(good_);
        // The tests index packets up to 49 and expect counts derived from 50.
        ASSERT_EQ(at_.size(), 50u);
    }
    Bytes good_;
    std::vector<size_t> at_;
};

std::string Decoded(size_t n) { return "packets    " + std::to_string(n) + " decoded"; }

// The expected counts follow from 50 packets. Zeroing from packet 10 to ten bytes into packet 13
// destroys four and leaves 46; a wild length, a bad field or a cut costs one; inserted garbage
// costs none.
TEST_F(DamageTest, EveryIntactPacketIsDecoded) {
    const struct {
        const char *name;
        std::function<void(Bytes &, const std::vector<size_t> &)> damage;
        size_t decoded;        // packets
        size_t firstDamageAt;  // index into the packet offsets
    } cases[] = {
        {"zeroed stretch over three packets and a header",
         [](Bytes &b, auto &at) { std::memset(&b[at[10]], 0, at[13] + 10 - at[10]); }, 46, 10},
        {"wild packet length", [](Bytes &b, auto &at) { b[at[20] + 6] = 0x10; }, 49, 20},
        {"packet whose fields do not fill it", [](Bytes &b, auto &at) { ++b[at[30] + 20]; }, 49, 30},
        {"cut inside the last packet", [](Bytes &b, auto &at) { b.resize(at[49] + 100); }, 49, 49},
        {"cut inside the last header", [](Bytes &b, auto &at) { b.resize(at[49] + 10); }, 49, 49},
        {"garbage between two packets", [](Bytes &b, auto &at) { b.insert(b.begin() + ptrdiff_t(at[25]), 1000, 0x4B); },
         50, 25},
        {"zeroes, a wild length and a cut end",
         [](Bytes &b, auto &at) {
             // No step moves the bytes before the cut, so the original offsets still hold. The
             // losses add up: 50 - 1 - 1 - 4 = 44.
             b.resize(at[49] + 100);
             b[at[40] + 6] = 0x10;
             std::memset(&b[at[10]], 0, at[13] + 10 - at[10]);
         },
         44, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good_;
        c.damage(bad, at_);
        WriteFile(dir_ / "bad.kst", bad);
        const Outcome o = Run(KESTROVA_DECODE, P("bad.kst") + " -y -o " + P("bad.y4m"));
        EXPECT_EQ(o.status, 3) << o.err;
        // Offsets of the intact file serve here because nothing before the first damage has moved;
        // inserted garbage starts exactly where packet 25 was.
        EXPECT_NE(o.err.find("damage at offset " + std::to_string(at_[c.firstDamageAt])), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(Decoded(c.decoded)), std::string::npos) << o.err;
        // A 4:2:0 picture of 176x144 takes 38016 bytes. Up to six pictures fewer than packets are
        // accepted, so 46 packets need at least 40.
        EXPECT_GE(Y4mFrames(ReadFile(dir_ / "bad.y4m"), 176 * 144 * 3 / 2).size(), c.decoded - 6);
    }
}

// Files of version 1 have no sync words: they are read as before, and
// reading ends at the first damage.
TEST_F(DamageTest, VersionOneFilesAreRead) {
    Bytes v1 = good_;
    v1[8] = 1;
    // The sync word is the first four bytes of a packet.
    for (size_t at : at_) std::memset(&v1[at], 0, 4);
    WriteFile(dir_ / "v1.kst", v1);
    Outcome o = Run(KESTROVA_DECODE, P("v1.kst"));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find(Decoded(50)), std::string::npos) << o.err;

    // This is the third byte of the little-endian length, which becomes at least 1048576. With no
    // sync word to search for, only packets 0 to 19 are decoded, where the same damage above costs
    // a single packet.
    v1[at_[20] + 6] = 0x10;
    WriteFile(dir_ / "v1.kst", v1);
    o = Run(KESTROVA_DECODE, P("v1.kst"));
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_NE(o.err.find(Decoded(20)), std::string::npos) << o.err;
}

}  // namespace
}  // namespace kestrova::test
