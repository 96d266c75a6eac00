// libTonivale: the audio codec library of Kestrova. Handles, the exported
// functions and the output-format query; the codecs are in codecs.cpp.

#include "kestrova/companion/audiodec.h"

#include "codecs.h"
#include "tonivale.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace tonivale {
namespace {

constexpr int32_t kMaxHandles = 1024;
constexpr int32_t kFailed = -1;

// One decoder handle. The codec state belongs to the codec id of the latest
// frame; a frame of another id starts a fresh decoder for that id.
struct Handle {
    std::mutex lock;
    int32_t coder = -1;
    std::unique_ptr<Codec> codec;
    std::vector<uint8_t> pcm;
    // The output of a frame refused for a too small buffer, kept for the
    // call that offers more room for the same frame.
    bool pending = false;
    int32_t pendingCoder = -1;
    std::vector<uint8_t> pendingInput;

    int32_t Decode(int32_t id, const uint8_t *in, size_t n, uint8_t *out, int32_t *ioLength);
};

int32_t Handle::Decode(int32_t id, const uint8_t *in, size_t n, uint8_t *out, int32_t *ioLength) {
    const bool retry = pending && pendingCoder == id && pendingInput.size() == n &&
                       (n == 0 || std::memcmp(pendingInput.data(), in, n) == 0);
    pending = false;
    if (!retry) {
        if (id != coder || !codec) {
            std::unique_ptr<Codec> fresh = MakeCodec(id);
            if (!fresh) return kFailed;
            codec = std::move(fresh);
            coder = id;
        }
        if (!codec->Decode(in, n, pcm)) return kFailed;
    }
    if (pcm.size() > static_cast<size_t>(INT32_MAX)) return kFailed;
    const auto needed = static_cast<int32_t>(pcm.size());
    const int32_t offered = out && *ioLength > 0 ? *ioLength : 0;
    if (needed > offered) {
        pending = true;
        pendingCoder = id;
        pendingInput.assign(in, in + n);
        *ioLength = needed;
        return ERROR_PARAM_LENGTH;
    }
    if (needed > 0) std::memcpy(out, pcm.data(), pcm.size());
    *ioLength = needed;
    return 0;
}

// The handle table. Create and Delete may run while another handle decodes:
// a decoding call holds its handle by a shared pointer, outside the table
// lock.
struct Table {
    std::mutex lock;
    bool ready = false;
    std::vector<std::shared_ptr<Handle>> slots;
};

Table &TheTable() {
    static Table table;
    return table;
}

std::shared_ptr<Handle> Find(int32_t handle) {
    Table &t = TheTable();
    std::lock_guard<std::mutex> g(t.lock);
    if (handle < 0 || static_cast<size_t>(handle) >= t.slots.size()) return nullptr;
    return t.slots[static_cast<size_t>(handle)];
}

}  // namespace
}  // namespace tonivale

using namespace tonivale;

extern "C" {

KESTROVA_COMPANION_EXPORT int32_t InitAudioDec(void) {
    try {
        Table &t = TheTable();
        std::lock_guard<std::mutex> g(t.lock);
        t.ready = true;
        return 0;
    } catch (...) {
        return kFailed;
    }
}

KESTROVA_COMPANION_EXPORT int32_t CreateAudioDecoder(void) {
    try {
        Table &t = TheTable();
        std::lock_guard<std::mutex> g(t.lock);
        if (!t.ready) return kFailed;
        size_t slot = 0;
        while (slot < t.slots.size() && t.slots[slot]) ++slot;
        if (slot >= static_cast<size_t>(kMaxHandles)) return kFailed;
        auto h = std::make_shared<Handle>();
        if (slot == t.slots.size()) t.slots.push_back(std::move(h));
        else t.slots[slot] = std::move(h);
        return static_cast<int32_t>(slot);
    } catch (...) {
        return kFailed;
    }
}

KESTROVA_COMPANION_EXPORT int32_t DecodeAudio(int32_t handle, int32_t coder, const uint8_t *in, int32_t inLength,
                                              uint8_t *out, int32_t *ioLength) {
    if (!ioLength || inLength < 0 || (!in && inLength > 0)) return kFailed;
    try {
        std::shared_ptr<Handle> h = Find(handle);
        if (!h) return kFailed;
        std::lock_guard<std::mutex> g(h->lock);
        static const uint8_t kNothing = 0;
        return h->Decode(coder, in ? in : &kNothing, static_cast<size_t>(inLength), out, ioLength);
    } catch (...) {
        return kFailed;
    }
}

// After DestroyAudioDec every handle is gone already; deleting one then is
// accepted and does nothing.
KESTROVA_COMPANION_EXPORT int32_t DeleteAudioDecoder(int32_t handle) {
    std::shared_ptr<Handle> gone;  // released outside the table lock
    try {
        Table &t = TheTable();
        std::lock_guard<std::mutex> g(t.lock);
        if (!t.ready) return 0;
        if (handle < 0 || static_cast<size_t>(handle) >= t.slots.size() || !t.slots[static_cast<size_t>(handle)])
            return kFailed;
        gone = std::move(t.slots[static_cast<size_t>(handle)]);
        return 0;
    } catch (...) {
        return kFailed;
    }
}

KESTROVA_COMPANION_EXPORT int32_t DestroyAudioDec(void) {
    std::vector<std::shared_ptr<Handle>> gone;
    try {
        Table &t = TheTable();
        std::lock_guard<std::mutex> g(t.lock);
        t.ready = false;
        gone.swap(t.slots);
        return 0;
    } catch (...) {
        return kFailed;
    }
}

KESTROVA_COMPANION_EXPORT int32_t TonivaleOutputFormat(int32_t coder, const uint8_t *frame, int32_t length,
                                                       int32_t *sampleRate, int32_t *channels) {
    if (!sampleRate || !channels || length < 0) return kFailed;
    Format fmt{};
    if (!OutputFormat(coder, frame, static_cast<size_t>(length), fmt)) return kFailed;
    *sampleRate = fmt.sampleRate;
    *channels = fmt.channels;
    return 0;
}

}  // extern "C"
