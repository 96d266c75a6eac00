// State and behaviour of the companion stand-ins; see fakectl.h.
#include "fakectl.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrova/companion/h264dec.h"

namespace {

// Copies of the bytes that went in and came out sit beside the FakeCall, so a test can still read
// them after the caller has reused its buffers.
struct CallRecord {
    FakeCall call{};
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
};

// The planes and user data of the latest answer of one handle.
struct PictureStore {
    std::unique_ptr<uint8_t[]> planes[3];
    UserDataRec record{};
};

struct H264Handle {
    PictureStore store;
};

struct State {
    std::mutex mutex;
    std::vector<CallRecord> calls;

    std::deque<FakePicture> pictures;
    int32_t idleResult = -1;
    int32_t failCreate = 0;
    std::map<void *, std::unique_ptr<H264Handle>> handles;
    // Blocks outlive the answer and even the handle they were handed out with; only fakectl_reset
    // frees them.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> userBlocks;

    std::deque<FakeAudioReply> audioReplies;
    int32_t defaultNeed = -1;
    std::deque<int32_t> initResults;
    int32_t failAudioCreate = 0;
    int32_t nextAudioHandle = 100;
    std::atomic<int32_t> delayUs{0};
    std::atomic<int32_t> inside{0};
    std::atomic<int32_t> overlaps{0};
};

// Never destroyed: stand-ins still loaded at exit note their unload after
// static destructors have run.
State &S() {
    static State *const state = new State;
    return *state;
}

// The caller must hold s.mutex. The reference lasts only until the next NewCall, since growing the
// vector may move the records. Names too long for their field are cut and still end in a zero.
CallRecord &NewCall(State &s, const char *lib, const char *fn) {
    s.calls.emplace_back();
    CallRecord &r = s.calls.back();
    std::snprintf(r.call.lib, sizeof r.call.lib, "%s", lib);
    std::snprintf(r.call.fn, sizeof r.call.fn, "%s", fn);
    return r;
}

int64_t PointerValue(const void *p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// Old planes are freed before new ones are made, so plane pointers from one answer are dead after
// the next full picture on the same handle.
void WritePlanes(PictureStore &store, const FakePicture &p, OutFrame *out) {
    // Rounded up so that an odd last row still has chroma: height 5 gives 3 rows.
    const uint32_t chromaRows = (p.height + 1) / 2;
    const uint32_t rows[3] = {p.height, chromaRows, chromaRows};
    const uint32_t cols[3] = {p.width, p.width / 2, p.width / 2};
    const uint32_t pitch[3] = {p.yStride, p.uvStride, p.uvStride};
    for (int k = 0; k < 3; ++k) {
        store.planes[k].reset();
        out->pucOutYUV[k] = nullptr;
        // A set bit leaves that plane's pointer null: missingPlanes 6 drops planes 1 and 2 and
        // keeps plane 0.
        if (p.missingPlanes & (1u << k)) continue;
        const size_t bytes = static_cast<size_t>(pitch[k]) * rows[k];
        store.planes[k].reset(new uint8_t[bytes == 0 ? 1 : bytes]);
        uint8_t *plane = store.planes[k].get();
        for (uint32_t y = 0; y < rows[k]; ++y) {
            for (uint32_t x = 0; x < pitch[k]; ++x) {
                // Bytes past the picture's width are 0xEE, so a reader that ignores the stride
                // picks up padding: with width 176 and stride 192, bytes 176 to 191 of each row.
                plane[static_cast<size_t>(y) * pitch[k] + x] = x < cols[k] ? fakectl_pixel(p.seed, k, x, y) : 0xEE;
            }
        }
        out->pucOutYUV[k] = plane;
    }
}

}  // namespace

extern "C" {

// Puts back the values State starts with, so the two must be changed together. Handles made
// earlier become unknown, and their planes are freed. No DecodeAudio call may be running: it would
// take inside from 0 to -1 on its way out, and the next call would count as an overlap.
void fakectl_reset(void) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.pictures.clear();
    s.idleResult = -1;
    s.failCreate = 0;
    s.handles.clear();
    s.userBlocks.clear();
    s.audioReplies.clear();
    s.defaultNeed = -1;
    s.initResults.clear();
    s.failAudioCreate = 0;
    s.nextAudioHandle = 100;
    s.delayUs = 0;
    s.inside = 0;
    s.overlaps = 0;
}

int32_t fakectl_call_count(void) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int32_t>(s.calls.size());
}

int32_t fakectl_call(int32_t index, FakeCall *call) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (index < 0 || static_cast<size_t>(index) >= s.calls.size() || call == nullptr) return -1;
    *call = s.calls[index].call;
    return 0;
}

// Hands out the record's own storage, not a copy. The pointer holds until fakectl_reset, because a
// growing list moves the records but leaves their byte buffers in place. A call that had no bytes
// still returns 0, with length 0.
static int32_t CallBytes(int32_t index, const uint8_t **data, uint32_t *length, bool output) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (index < 0 || static_cast<size_t>(index) >= s.calls.size()) return -1;
    const std::vector<uint8_t> &bytes = output ? s.calls[index].output : s.calls[index].input;
    *data = bytes.data();
    *length = static_cast<uint32_t>(bytes.size());
    return 0;
}

int32_t fakectl_call_input(int32_t index, const uint8_t **data, uint32_t *length) {
    return CallBytes(index, data, length, false);
}

int32_t fakectl_call_output(int32_t index, const uint8_t **data, uint32_t *length) {
    return CallBytes(index, data, length, true);
}

void fakectl_h264_push(const FakePicture *picture) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pictures.push_back(*picture);
}

// Takes no lock here, because fakectl_h264_push locks the same non-recursive mutex.
void fakectl_h264_push_result(int32_t result) {
    FakePicture p{};
    p.result = result;
    p.resultOnly = 1;
    fakectl_h264_push(&p);
}

void fakectl_h264_set_idle_result(int32_t result) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.idleResult = result;
}

void fakectl_h264_fail_create(int32_t count) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failCreate = count;
}

// Depends on its arguments alone, so a test can work out the expected byte of any pixel from the
// picture's seed. Unsigned products wrap by definition, and adding 1 keeps plane 0 from dropping
// out of the mix.
uint8_t fakectl_pixel(uint32_t seed, int32_t plane, uint32_t x, uint32_t y) {
    uint32_t h = seed * 2654435761u ^ (static_cast<uint32_t>(plane) + 1) * 40503u ^ x * 2246822519u ^ y * 3266489917u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    return static_cast<uint8_t>(h);
}

// k counts blocks in the order they were made; answers that reuse a block or carry a raw address
// add none. The pointer is the very memory the decoder's caller was given, so a change made
// through it is seen there too.
uint8_t *fakectl_h264_userdata_block(int32_t k, uint32_t *length) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (k < 0 || static_cast<size_t>(k) >= s.userBlocks.size()) return nullptr;
    if (length != nullptr) *length = static_cast<uint32_t>(s.userBlocks[k]->size());
    return s.userBlocks[k]->data();
}

void fakectl_note_load(const char *lib, const char *path) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    CallRecord &r = NewCall(s, lib, "load");
    std::snprintf(r.call.path, sizeof r.call.path, "%s", path != nullptr ? path : "");
}

void fakectl_note_unload(const char *lib) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    NewCall(s, lib, "unload");
}

void *fakectl_h264_create(const char *lib, const uint32_t *param) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    CallRecord &r = NewCall(s, lib, "Hi264DecCreate");
    r.call.arg[0] = PointerValue(param);
    if (param != nullptr) std::memcpy(r.call.createParam, param, sizeof r.call.createParam);
    // The call is already recorded, so failed tries show in the list as well. The recorded result
    // is 1 or 0 for made or refused, not the pointer.
    if (s.failCreate > 0) {
        --s.failCreate;
        r.call.result = 0;
        return nullptr;
    }
    auto handle = std::make_unique<H264Handle>();
    void *key = handle.get();
    s.handles[key] = std::move(handle);
    r.call.result = 1;
    return key;
}

int32_t fakectl_h264_frame(const char *lib, void *handle, const uint8_t *data, uint32_t length, uint64_t timestamp,
                           void *outFrame, uint32_t flags) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    CallRecord &r = NewCall(s, lib, "Hi264DecFrame");
    r.call.arg[0] = PointerValue(handle);
    r.call.arg[1] = PointerValue(data);
    r.call.arg[2] = length;
    r.call.arg[3] = static_cast<int64_t>(timestamp);
    r.call.arg[4] = PointerValue(outFrame);
    r.call.arg[5] = flags;
    if (data != nullptr && length > 0) r.input.assign(data, data + length);

    auto found = s.handles.find(handle);
    // An unknown or destroyed handle gets the idle result and leaves the queue untouched, so the
    // next picture waits for a live handle.
    if (found == s.handles.end() || s.pictures.empty()) {
        r.call.result = s.idleResult;
        return s.idleResult;
    }
    // A copy, because pop_front destroys the queued element.
    const FakePicture p = s.pictures.front();
    s.pictures.pop_front();
    r.call.result = p.result;
    // A bare result uses up its place in the queue but leaves outFrame as the caller had it. Past
    // this point outFrame must not be null.
    if (p.resultOnly != 0) return p.result;
    auto *out = static_cast<OutFrame *>(outFrame);
    PictureStore &store = found->second->store;
    WritePlanes(store, p, out);
    out->u32OutWidth = p.width;
    out->u32OutHeight = p.height;
    out->u32OutYStride = p.yStride;
    out->u32OutUVStride = p.uvStride;
    out->u32OutStruct = p.outStruct;
    out->u32OutError = p.outError;
    out->u64OutTimeStamp = p.timestamp;
    out->pstOutUserData = nullptr;
    if (p.userData != 0) {
        store.record = UserDataRec{};
        // The count is set apart from the block's real size, so an answer can claim more or fewer
        // bytes than it holds.
        store.record.u32ByteCount = p.udByteCount;
        // The address is passed on as given and is not read here, so it need not point to real
        // memory.
        if (p.udPointer != 0) {
            store.record.pucBytes = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(p.udPointer));
        } else if (p.userData == 2 && !s.userBlocks.empty()) {
            store.record.pucBytes = s.userBlocks.back()->data();
        } else {
            // Cut to the size of udBytes, so a larger udLength cannot read past the array. This
            // branch also serves userData 2 while there is no earlier block to hand out again.
            const uint32_t n = p.udLength < sizeof p.udBytes ? p.udLength : sizeof p.udBytes;
            s.userBlocks.push_back(std::make_unique<std::vector<uint8_t>>(p.udBytes, p.udBytes + n));
            store.record.pucBytes = s.userBlocks.back()->data();
        }
        out->pstOutUserData = &store.record;
    }
    r.call.result = p.result;
    return p.result;
}

int32_t fakectl_h264_destroy(const char *lib, void *handle) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    CallRecord &r = NewCall(s, lib, "Hi264DecDestroy");
    r.call.arg[0] = PointerValue(handle);
    // Frees the handle's planes and user-data record; the user-data blocks stay. A handle that is
    // not in the map is ignored, and the answer is 0 either way.
    s.handles.erase(handle);
    return 0;
}

void fakectl_audio_push(const FakeAudioReply *reply) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.audioReplies.push_back(*reply);
}

void fakectl_audio_set_default_need(int32_t need) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.defaultNeed = need;
}

void fakectl_audio_init_results(const int32_t *results, int32_t count) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Replaces what was queued instead of adding to it. Once the list is used up, InitAudioDec
    // answers 0 again.
    s.initResults.assign(results, results + count);
}

void fakectl_audio_fail_create(int32_t count) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failAudioCreate = count;
}

// Needs no lock, as delayUs is atomic. A call that is already sleeping keeps the delay it read.
void fakectl_audio_set_delay_us(int32_t microseconds) { S().delayUs = microseconds; }

int32_t fakectl_audio_overlaps(void) { return S().overlaps.load(); }

int32_t fakectl_audio_init(const char *lib) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    CallRecord &r = NewCall(s, lib, "InitAudioDec");
    int32_t result = 0;
    if (!s.initResults.empty()) {
        result = s.initResults.front();
        s.initResults.pop_front();
    }
    r.call.result = result;
    return result;
}

int32_t fakectl_audio_create(const char *lib) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    CallRecord &r = NewCall(s, lib, "CreateAudioDecoder");
    int32_t result = -1;
    if (s.failAudioCreate > 0) {
        --s.failAudioCreate;
    } else {
        // A refused creation uses no number: after one failure the first handle is still 100.
        result = s.nextAudioHandle++;
    }
    r.call.result = result;
    return result;
}

int32_t fakectl_audio_decode(const char *lib, int32_t handle, int32_t coder, const uint8_t *in, int32_t inLength,
                             uint8_t *out, int32_t *ioLength) {
    State &s = S();
    // fetch_add returns the count before this call, so anything but 0 means another thread is
    // inside. Counting and sleeping come before the lock; under it, calls would queue up and the
    // delay could not make them overlap.
    if (s.inside.fetch_add(1) != 0) ++s.overlaps;
    const int32_t delay = s.delayUs.load();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));

    int32_t result = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Taken before NewCall adds the record, so it equals this call's index in fakectl_call.
        // Calls of other kinds count too.
        const int32_t callIndex = static_cast<int32_t>(s.calls.size());
        CallRecord &r = NewCall(s, lib, "DecodeAudio");
        r.call.arg[0] = handle;
        r.call.arg[1] = coder;
        r.call.arg[2] = PointerValue(in);
        r.call.arg[3] = inLength;
        r.call.arg[4] = PointerValue(out);
        r.call.arg[5] = PointerValue(ioLength);
        const int32_t offered = ioLength != nullptr ? *ioLength : 0;
        r.call.ioLenIn = offered;
        if (in != nullptr && inLength > 0) r.input.assign(in, in + inLength);

        FakeAudioReply reply{-1, 0, 0, 0};
        if (!s.audioReplies.empty()) {
            reply = s.audioReplies.front();
            s.audioReplies.pop_front();
        }
        int32_t write = 0;
        int32_t reported = offered;
        if (reply.force != 0) {
            result = reply.forceResult;
            reported = reply.forceLength;
            // The forced length is reported as it stands, but no more than the offered space is
            // written: 640 forced with 320 offered writes 320 and reports 640. Results -1 and -2
            // write nothing.
            if (result != -1 && result != -2) write = reply.forceLength < offered ? reply.forceLength : offered;
        } else {
            // A negative need falls back to defaultNeed, and if that is negative too, to twice the
            // input. So 160 bytes in need 320; an offer of 200 gets -2, has 320 reported back and
            // nothing written.
            int32_t need = reply.need >= 0 ? reply.need : s.defaultNeed;
            if (need < 0) need = 2 * inLength;
            reported = need;
            if (offered < need) {
                result = -2;
            } else {
                write = need;
            }
        }
        if (write > 0 && out != nullptr) {
            for (int32_t k = 0; k < write; ++k) {
                const uint8_t source = inLength > 0 ? in[k % inLength] : 0;
                // Repeats the input, shifted by position and call index, so output from different
                // calls can be told apart. Input 10, 20 at call index 3 with four bytes to write
                // gives 31, 42, 33, 44; sums wrap at 256.
                out[k] = static_cast<uint8_t>(source + k + callIndex * 7);
            }
            r.output.assign(out, out + write);
        }
        if (ioLength != nullptr) *ioLength = reported;
        r.call.ioLenOut = reported;
        r.call.result = result;
    }
    // Lowered only after the lock is released, so a call waiting for the mutex still counts as
    // inside.
    --s.inside;
    return result;
}

int32_t fakectl_audio_delete(const char *lib, int32_t handle) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    CallRecord &r = NewCall(s, lib, "DeleteAudioDecoder");
    r.call.arg[0] = handle;
    return 0;
}

int32_t fakectl_audio_destroy(const char *lib) {
    State &s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    NewCall(s, lib, "DestroyAudioDec");
    return 0;
}

}  // extern "C"
