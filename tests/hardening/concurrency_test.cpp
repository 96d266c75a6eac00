// Many instances on many threads with the real companions, as a client
// with many cameras runs them: 16 threads holding 8 instances each (128
// alive at the peak, the table full), every packet with audio, and
// instances released and created again while the other threads decode.
// Every instance must hand out the same pictures and audio, hash for hash,
// as a single-threaded run of the same stream. Built with ThreadSanitizer
// by the tsan preset, which runs these tests alone.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <mutex>
#include <thread>

#include "real_stream.h"

namespace kestrova::test {
namespace {

constexpr int kThreads = 16;
constexpr int kInstancesPerThread = 8;
constexpr int kRounds = 3;

class Concurrency : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveMediaTools()) GTEST_SKIP() << "ffmpeg and x264 are needed";
        ASSERT_TRUE(MakePackedStream(dir_.Path(), 176, 144, 12, 6, 3, stream_));
        ASSERT_EQ(Initial(), 0);
    }
    void TearDown() override { Cleanup(); }

    Outcome SingleThreaded() {
        Outcome reference;
        const int32_t size[2] = {stream_.width, stream_.height};
        int32_t handle = -1;
        EXPECT_EQ(Create(&handle, size), 0);
        EXPECT_TRUE(DecodeAll(handle, stream_.packets, reference));
        Release(handle);
        return reference;
    }

    TempDir dir_;
    PackedStream stream_;
};

TEST_F(Concurrency, SixteenThreadsFullTableChurnMatchSingleThreadedRun) {
    const Outcome reference = SingleThreaded();
    ASSERT_EQ(reference.pictures.size(), stream_.units.size());

    std::atomic<int> alive{0}, peak{0}, mismatches{0}, failures{0};
    std::atomic<int32_t> overfullCreate{0};
    std::atomic<long> packets{0};
    // Once every thread holds its first instances the table is full: one
    // more Create must be refused.
    auto full = [&]() noexcept {
        int32_t extra = -1;
        const int32_t size[2] = {stream_.width, stream_.height};
        overfullCreate = Create(&extra, size);
        if (overfullCreate == 0) Release(extra);
    };
    std::barrier sync(kThreads, full);

    auto worker = [&](int thread) {
        const int32_t size[2] = {stream_.width, stream_.height};
        for (int round = 0; round < kRounds; ++round) {
            int32_t handles[kInstancesPerThread];
            Outcome outcomes[kInstancesPerThread];
            for (int32_t &h : handles) {
                if (Create(&h, size) != 0) {
                    ++failures;
                    h = -1;
                    continue;
                }
                const int now = ++alive;
                for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {}
            }
            if (round == 0) sync.arrive_and_wait();
            // Packet by packet over this thread's instances; the drains at the end.
            for (const Bytes &packet : stream_.packets)
                for (int j = 0; j < kInstancesPerThread; ++j) {
                    if (handles[j] < 0) continue;
                    DecodeOutput out;
                    if (Decode(handles[j], packet.data(), int32_t(packet.size()), &out) == 0)
                        outcomes[j].pictures.emplace_back(out.u32TimeStamp, Hash(out.pucPicture, out.u32PicSize));
                    outcomes[j].audio.push_back(out.s32AudioLen > 0 ? Hash(out.pucAudio, size_t(out.s32AudioLen)) : 0);
                    ++packets;
                }
            for (int j = 0; j < kInstancesPerThread; ++j) {
                if (handles[j] < 0) continue;
                DecodeOutput out;
                for (int guard = 0; guard < 64 && Decode(handles[j], nullptr, 0, &out) == 0; ++guard)
                    outcomes[j].pictures.emplace_back(out.u32TimeStamp, Hash(out.pucPicture, out.u32PicSize));
                if (!(outcomes[j] == reference)) ++mismatches;
                // Released one by one while the other threads still decode.
                Release(handles[j]);
                --alive;
            }
        }
        (void)thread;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (std::thread &t : threads) t.join();

    std::printf("concurrency: %d threads x %d instances (peak %d alive), %d rounds, %ld packets with audio\n", kThreads,
                kInstancesPerThread, peak.load(), kRounds, packets.load());
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(peak.load(), kThreads * kInstancesPerThread);
    EXPECT_NE(overfullCreate.load(), 0) << "a 129th instance was created";
    EXPECT_EQ(mismatches.load(), 0) << "instances decoded differently from the single-threaded run";
    EXPECT_EQ(packets.load(), long(kThreads) * kInstancesPerThread * kRounds * long(stream_.packets.size()));
}

}  // namespace
}  // namespace kestrova::test
