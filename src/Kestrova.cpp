// The module's exports, the process-wide state and the instance table.
#include <cstdint>

#include "CLS_H264Decoder.h"
#include "LogMessages.h"
#include "Memory.h"
#include "codecs/AudioDecLib.h"
#include "codecs/VideoDecLib.h"
#include "kestrova/kestrova.h"
#include "platform/lock.h"

namespace kestrova {

namespace {

// Upper bound on simultaneously open instances; Create fails once all 128 slots are taken.
constexpr int32_t kSlotCount = 128;

// Zero-initialised at load; Initial and Cleanup do all the work.
struct ModuleState {
    platform::Lock *audioLock;
    platform::Lock *tableLock;
    // Set to 1 as the last step of a successful Initial and back to 0 as the last step of Cleanup.
    // While it is 0 the locks may not exist, so code that takes tableLock tests it first.
    uint8_t initialised;
    CLS_AudioDecLib *audio;
    CLS_VideoDecLib *video;
    CLS_H264Decoder *table[kSlotCount];
};
constinit ModuleState g_module{};

// Handles are slot indices; any negative value is as far out of range as 128.
CLS_H264Decoder *Lookup(int32_t handle) {
    // The cast folds both range checks into one: -1 becomes 4294967295, which fails the comparison
    // with 128 just as a too large handle does.
    const uint32_t slot = static_cast<uint32_t>(handle);
    return slot < static_cast<uint32_t>(kSlotCount) ? g_module.table[slot] : nullptr;
}

// The sizes an instance can be opened for: at least 1 x 1, with the
// picture buffer's 3 * W' * H' within a signed 32-bit integer.
bool AcceptedSize(int32_t width, int32_t height) {
    if (width < 1 || height < 1) return false;
    // Dividing the limit avoids forming the tripled product: INT32_MAX / 3 is 715827882, and three
    // times that is 2147483646, which still fits, while 715827883 would give 2147483649.
    return CLS_H264Decoder::AdjustedDimension(width) * CLS_H264Decoder::AdjustedDimension(height) <= INT32_MAX / 3;
}

CLS_H264Decoder *Inner_CreateDecoder() {
    auto *decoder = NewObject<CLS_H264Decoder>(*g_module.video, *g_module.audio, g_module.audioLock);
    if (decoder == nullptr) LogLocatedIn(logmsg::kInstanceNoMemory, "Inner_CreateDecoder");
    return decoder;
}

// Unloads a binding's library and deletes the binding.
template <class Binding>
void DestroyBinding(Binding *&binding) {
    // The pointer is taken by reference, so the caller's global is cleared as well. A second call
    // on the same binding therefore does nothing.
    if (binding == nullptr) return;
    binding->Unload();
    DeleteObject(binding);
    binding = nullptr;
}

int32_t InitialImpl() {
    // Repeated calls are not counted: after two successful Initials a single Cleanup still tears
    // everything down.
    if (g_module.initialised == 1) return KESTROVA_OK;

    // A binding can already exist here when an earlier Initial got past loading and then failed.
    // It is reused, and its Load returns at once because the library is still held.
    if (g_module.audio == nullptr) {
        g_module.audio = NewObject<CLS_AudioDecLib>();
        if (g_module.audio == nullptr) return KESTROVA_FAILED;
    }
    if (g_module.audio->Load() != KESTROVA_OK) {
        DestroyBinding(g_module.audio);
        return KESTROVA_FAILED;
    }
    if (g_module.video == nullptr) {
        g_module.video = NewObject<CLS_VideoDecLib>();
        if (g_module.video == nullptr) {
            DestroyBinding(g_module.audio);
            return KESTROVA_FAILED;
        }
    }
    if (g_module.video->Load() != KESTROVA_OK) {
        DestroyBinding(g_module.audio);
        DestroyBinding(g_module.video);
        return KESTROVA_FAILED;
    }

    // A failure here keeps both bindings loaded: the next Initial only retries this.
    if (g_module.audio->m_pfnInitAudioDec == nullptr || g_module.audio->m_pfnInitAudioDec() != 0)
        return KESTROVA_FAILED;

    g_module.audioLock = platform::CreateLock();
    g_module.tableLock = platform::CreateLock();
    if (g_module.audioLock == nullptr || g_module.tableLock == nullptr) {
        platform::DestroyLock(g_module.audioLock);
        platform::DestroyLock(g_module.tableLock);
        g_module.audioLock = nullptr;
        g_module.tableLock = nullptr;
        return KESTROVA_FAILED;
    }
    // Set only after both bindings and both locks exist, because Create goes straight on to use
    // them once this flag is non-zero.
    g_module.initialised = 1;
    return KESTROVA_OK;
}

int32_t CreateImpl(int32_t *handle, const int32_t *size) {
    if (g_module.initialised == 0) return KESTROVA_NOT_INITIALISED;
    if (handle == nullptr || size == nullptr) return KESTROVA_FAILED;
    const int32_t width = size[0];
    const int32_t height = size[1];
    if (!AcceptedSize(width, height)) return KESTROVA_FAILED;

    // Held until return, so finding a free slot and filling it form one step; two concurrent
    // Creates cannot pick the same slot.
    platform::ScopedLock tableLock(g_module.tableLock);
    int32_t slot = 0;
    while (slot < kSlotCount && g_module.table[slot] != nullptr) ++slot;
    if (slot == kSlotCount) return KESTROVA_FAILED;

    CLS_H264Decoder *decoder = Inner_CreateDecoder();
    if (decoder == nullptr) return KESTROVA_FAILED;
    g_module.table[slot] = decoder;
    // The order matters: OpenAudioHandle runs only if Initial succeeded. On either failure the
    // slot is emptied again, and the caller's handle is left unwritten.
    if (decoder->Initial(width, height) != KESTROVA_OK || decoder->OpenAudioHandle() != KESTROVA_OK) {
        DeleteObject(decoder);
        g_module.table[slot] = nullptr;
        return KESTROVA_FAILED;
    }
    *handle = slot;
    return KESTROVA_OK;
}

// Needs no test of the initialised flag: the table holds only null pointers before the first
// Create and after Cleanup, so Lookup rejects every handle then.
int32_t DecodeImpl(int32_t handle, const uint8_t *packet, int32_t length, DecodeOutput *out) {
    CLS_H264Decoder *decoder = Lookup(handle);
    if (decoder == nullptr) return KESTROVA_FAILED;
    // A null packet or a length of 0 selects draining instead of decoding. The output pointer is
    // passed on unchecked by this function.
    if (packet != nullptr && length != 0) return decoder->DecodePacket(packet, length, out);
    return decoder->DrainPicture(packet, length, out);
}

void ReleaseImpl(int32_t handle) {
    // Must come before the lock is taken, since tableLock is null until Initial has succeeded.
    if (g_module.initialised == 0) return;
    platform::ScopedLock tableLock(g_module.tableLock);
    CLS_H264Decoder *decoder = Lookup(handle);
    if (decoder == nullptr) return;
    DeleteObject(decoder);
    // The index is in range because Lookup has just returned an instance for it. Clearing the slot
    // lets a later Create hand out the same number again.
    g_module.table[static_cast<uint32_t>(handle)] = nullptr;
}

void CleanupImpl() {
    if (g_module.initialised == 0) {
        // After an Initial whose audio initialisation failed the bindings
        // are still loaded; a cleanup gives them back instead of leaking them.
        DestroyBinding(g_module.audio);
        DestroyBinding(g_module.video);
        return;
    }
    if (g_module.audio->m_pfnDestroyAudioDec != nullptr) g_module.audio->m_pfnDestroyAudioDec();
    // Iterates by reference so that the table entries themselves are cleared; empty slots pass
    // through DeleteObject unharmed. The instances were constructed with both bindings and the
    // audio lock, so they are deleted before any of those.
    for (CLS_H264Decoder *&decoder : g_module.table) {
        DeleteObject(decoder);
        decoder = nullptr;
    }
    DestroyBinding(g_module.audio);
    DestroyBinding(g_module.video);
    platform::DestroyLock(g_module.audioLock);
    platform::DestroyLock(g_module.tableLock);
    g_module.audioLock = nullptr;
    g_module.tableLock = nullptr;
    // With the pointers null and the flag back at 0, a later Initial builds everything anew.
    g_module.initialised = 0;
}

}  // namespace

}  // namespace kestrova

// No C++ exception may cross the module's boundary: each export ends in an
// integer result whatever happens inside.
extern "C" {

KESTROVA_API int32_t Initial(void) {
    try {
        return kestrova::InitialImpl();
    } catch (...) {
        return KESTROVA_FAILED;
    }
}

KESTROVA_API int32_t Create(int32_t *handle, const int32_t *size) {
    try {
        return kestrova::CreateImpl(handle, size);
    } catch (...) {
        return KESTROVA_FAILED;
    }
}

KESTROVA_API int32_t Decode(int32_t handle, const uint8_t *packet, int32_t length, DecodeOutput *out) {
    try {
        return kestrova::DecodeImpl(handle, packet, length, out);
    } catch (...) {
        return KESTROVA_FAILED;
    }
}

KESTROVA_API int32_t ClearBuf(int32_t handle) {
    // Reports only whether the handle names an open instance; no state changes.
    return kestrova::Lookup(handle) != nullptr ? KESTROVA_OK : KESTROVA_FAILED;
}

KESTROVA_API void Release(int32_t handle) {
    try {
        kestrova::ReleaseImpl(handle);
    } catch (...) {}
}

KESTROVA_API void Cleanup(void) {
    try {
        kestrova::CleanupImpl();
    } catch (...) {}
}

KESTROVA_API int32_t AudioEncReset(int32_t arg) {
    const kestrova::CLS_AudioDecLib *audio = kestrova::g_module.audio;
    // Covers both the time without a binding, before Initial or after Cleanup, and an empty slot,
    // which is how Load leaves this one.
    if (audio == nullptr || audio->m_pfnAudioEncReset == nullptr) return KESTROVA_FAILED;
    return audio->m_pfnAudioEncReset(arg);
}

KESTROVA_API int32_t AudioEncEncode(int32_t arg1, int32_t arg2, int32_t arg3) {
    const kestrova::CLS_AudioDecLib *audio = kestrova::g_module.audio;
    if (audio == nullptr || audio->m_pfnAudioEncEncode == nullptr) return KESTROVA_FAILED;
    return audio->m_pfnAudioEncEncode(arg1, arg2, arg3);
}

}  // extern "C"
