// Stream files that kestrova-pack packed on Linux decode through this build
// of the module to the very records the Linux build gave.

#include "media.h"
#include "stream_transcript.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrova::test {
namespace {

class PackedE2e : public ::testing::TestWithParam<PackedStream> {};

TEST_P(PackedE2e, DecodesAsOnLinux) {
    if (!HaveMediaTools()) GTEST_SKIP() << "no prepared test streams";
    const auto root = PreparedMediaRoot();
    std::vector<Bytes> onLinux;
    ASSERT_TRUE(ReadRecords(PreparedFile(root, "packed", GetParam().name, ".linux"), onLinux));
    std::vector<Bytes> here;
    std::string error;
    ASSERT_TRUE(TranscribeStreamFile(PreparedFile(root, "packed", GetParam().name, ".kst"), here, error)) << error;
    ASSERT_FALSE(onLinux.empty());
    EXPECT_EQ(here.size(), onLinux.size()) << "Decode calls";
    for (size_t i = 0; i < std::min(here.size(), onLinux.size()); ++i)
        ASSERT_TRUE(here[i] == onLinux[i])
            << "call " << i << ": " << DescribeRecord(here[i]) << "; on Linux " << DescribeRecord(onLinux[i]);
}

INSTANTIATE_TEST_SUITE_P(Streams, PackedE2e, ::testing::ValuesIn(kPackedStreams),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::test
