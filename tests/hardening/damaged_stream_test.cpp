// Damaged camera streams: bit errors in every packet and lost packets.
// libLumacorde hands out every picture libavcodec could conceal unmarked,
// so the module shows it; the strict bit (0x40 of creation word 5) marks
// every concealed picture, as the library once did by default. Each case
// prints its figures: pictures shown and their mean PSNR against the clean
// decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>

#include "h264_library.h"
#include "real_stream.h"

namespace kestrova::test {
namespace {

constexpr int kWidth = 352;
constexpr int kHeight = 288;
constexpr int kFrames = 100;
constexpr uint32_t kModuleWord = 48;  // what the module passes
constexpr uint32_t kStrictBit = 0x40;

using Pictures = std::map<uint32_t, Bytes>;  // packed picture by timestamp

// The library driven as the module drives it; a picture counts as shown
// when the module would take it (result 0, u32OutError 0).
Pictures DecodeWithLibrary(const std::vector<Bytes> &units, const std::vector<uint32_t> &stamps, uint32_t word,
                           size_t *marked = nullptr) {
    H264CreateParam param{0, 0, (kWidth + 15) / 16, (kHeight + 15) / 16, 4, word, 0, 0};
    DecoderPtr dec(Hi264DecCreate(&param));
    Pictures shown;
    OutFrame f{};
    auto take = [&](int32_t r) {
        if (r != 0) return;
        if (f.u32OutError == 0) shown[static_cast<uint32_t>(f.u64OutTimeStamp)] = PackPlanes(f);
        else if (marked != nullptr) ++*marked;
    };
    for (size_t i = 0; i < units.size(); ++i) {
        int32_t r = Hi264DecFrame(dec.get(), units[i].data(), uint32_t(units[i].size()), stamps[i], &f, 0);
        for (int guard = 0; r != -1 && r != -2 && guard < 32; ++guard) {
            take(r);
            r = Hi264DecFrame(dec.get(), nullptr, 0, stamps[i], &f, 0);
        }
    }
    for (int guard = 0; guard < 64; ++guard) {
        const int32_t r = Hi264DecFrame(dec.get(), nullptr, 0, 0, &f, HI264_FLAG_DRAIN);
        if (r == -2) break;
        take(r);
    }
    return shown;
}

// The module with the real companions; pictures by their record's timestamp.
Pictures DecodeWithModule(const std::vector<Bytes> &packets) {
    Pictures shown;
    if (Initial() != 0) return shown;
    const int32_t size[2] = {kWidth, kHeight};
    int32_t handle = -1;
    if (Create(&handle, size) == 0) {
        DecodeOutput out;
        auto take = [&] { shown[out.u32TimeStamp] = Bytes(out.pucPicture, out.pucPicture + out.u32PicSize); };
        for (const Bytes &p : packets)
            if (Decode(handle, p.data(), int32_t(p.size()), &out) == 0) take();
        for (int guard = 0; guard < 64 && Decode(handle, nullptr, 0, &out) == 0; ++guard) take();
        Release(handle);
    }
    Cleanup();
    return shown;
}

double Psnr(const Bytes &a, const Bytes &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) se += double(a[i] - b[i]) * double(a[i] - b[i]);
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

struct Figures {
    size_t shown = 0;
    double meanPsnr = 0;
    double minPsnr = 99;
};

Figures Compare(const Pictures &damaged, const Pictures &clean) {
    Figures f;
    double sum = 0;
    for (const auto &[ts, pic] : damaged) {
        const auto ref = clean.find(ts);
        const double p = ref == clean.end() ? 0 : Psnr(pic, ref->second);
        sum += p;
        f.minPsnr = std::min(f.minPsnr, p);
        ++f.shown;
    }
    f.meanPsnr = f.shown ? sum / double(f.shown) : 0;
    if (f.shown == 0) f.minPsnr = 0;
    return f;
}

// The access unit without its IDR slices (NAL type 5): parameter sets and
// SEI stay.
Bytes WithoutIdrSlices(const Bytes &au) {
    std::vector<size_t> starts;  // offsets of the start codes' first zero
    for (size_t i = 0; i + 3 <= au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i > 0 && au[i - 1] == 0 ? i - 1 : i);
    Bytes out;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t begin = starts[k], end = k + 1 < starts.size() ? starts[k + 1] : au.size();
        const size_t header = au[begin + 2] == 1 ? begin + 3 : begin + 4;
        if (header < end && (au[header] & 0x1F) == 5) continue;
        out.insert(out.end(), au.begin() + ptrdiff_t(begin), au.begin() + ptrdiff_t(end));
    }
    return out;
}

enum class Damage { BitFlips, LostPackets, FirstKeyframeLost };

struct DamageCase {
    const char *name;
    Damage damage;
    size_t minShown;     // pictures the module must show by default
    double minMeanPsnr;  // dB against the clean decoding
    bool strictShowsFewer;
    size_t minMarked;  // pictures marked by default, with nothing usable behind them
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class DamagedStream : public ::testing::TestWithParam<DamageCase> {
protected:
    static void SetUpTestSuite() {
        if (!HaveMediaTools()) return;
        dir_ = new TempDir;
        stream_ = new PackedStream;
        if (!MakePackedStream(dir_->Path(), kWidth, kHeight, kFrames, 25, 2, *stream_)) stream_->units.clear();
    }
    static void TearDownTestSuite() {
        delete stream_;
        delete dir_;
        stream_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg and x264 are needed";
        ASSERT_EQ(stream_->units.size(), size_t(kFrames));
    }
    static TempDir *dir_;
    static PackedStream *stream_;
};
TempDir *DamagedStream::dir_ = nullptr;
PackedStream *DamagedStream::stream_ = nullptr;

TEST_P(DamagedStream, ShowsWhatCanBeShown) {
    const DamageCase &c = GetParam();
    std::mt19937 rng(20261222);
    std::vector<Bytes> units;
    std::vector<uint32_t> stamps;
    std::vector<Bytes> packets;
    for (size_t i = 0; i < stream_->units.size(); ++i) {
        Bytes u = stream_->units[i];
        if (c.damage == Damage::BitFlips) {
            // Three flipped bits anywhere in the packet's video bytes.
            for (int k = 0; k < 3; ++k) {
                const size_t bit = rng() % (u.size() * 8);
                u[bit / 8] ^= uint8_t(1u << (bit % 8));
            }
        } else if (c.damage == Damage::LostPackets && i > 0 && rng() % 10 == 0) {
            continue;  // one packet in ten lost, never the first
        } else if (c.damage == Damage::FirstKeyframeLost && i == 0) {
            u = WithoutIdrSlices(u);  // the pictures up to the next keyframe have no reference
        }
        units.push_back(u);
        stamps.push_back(PacketTimestamp(i));
        packets.push_back(Pack(u, {}, PacketTimestamp(i), 0));
    }
    std::vector<uint32_t> cleanStamps;
    for (size_t i = 0; i < stream_->units.size(); ++i) cleanStamps.push_back(PacketTimestamp(i));

    const Pictures clean = DecodeWithLibrary(stream_->units, cleanStamps, kModuleWord);
    ASSERT_EQ(clean.size(), size_t(kFrames));
    size_t strictMarked = 0, defaultMarked = 0;
    const Figures strict = Compare(DecodeWithLibrary(units, stamps, kModuleWord | kStrictBit, &strictMarked), clean);
    const Figures lenient = Compare(DecodeWithLibrary(units, stamps, kModuleWord, &defaultMarked), clean);
    const Figures module = Compare(DecodeWithModule(packets), DecodeWithModule(stream_->packets));

    std::printf(
        "damaged-stream %s: %zu packets of %d; strict (before): %zu shown, %zu marked, PSNR mean %.1f dB; "
        "default (after): %zu shown, %zu marked, PSNR mean %.1f dB, min %.1f dB; module: %zu shown, "
        "PSNR mean %.1f dB\n",
        c.name, packets.size(), kFrames, strict.shown, strictMarked, strict.meanPsnr, lenient.shown, defaultMarked,
        lenient.meanPsnr, lenient.minPsnr, module.shown, module.meanPsnr);
    EXPECT_GE(lenient.shown, c.minShown);
    EXPECT_GE(lenient.meanPsnr, c.minMeanPsnr);
    EXPECT_GE(module.shown, c.minShown) << "the module shows what the library hands out unmarked";
    EXPECT_GE(module.meanPsnr, c.minMeanPsnr);
    EXPECT_GE(defaultMarked, c.minMarked);
    if (c.strictShowsFewer) EXPECT_LT(strict.shown, lenient.shown) << "the strict bit marks concealed pictures";
    else EXPECT_LE(strict.shown, lenient.shown);
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedStream,
                         ::testing::Values(DamageCase{"BitFlips", Damage::BitFlips, 90, 12.0, true, 0},
                                           DamageCase{"LostPackets", Damage::LostPackets, 85, 30.0, false, 0},
                                           DamageCase{"FirstKeyframeLost", Damage::FirstKeyframeLost, 70, 60.0, false,
                                                      10}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::test
