// The binding of the audio codec library: its handle and seven function slots.
#ifndef KESTROVA_CODECS_AUDIODECLIB_H
#define KESTROVA_CODECS_AUDIODECLIB_H

#include <cstdint>

#include "kestrova/companion/audiodec.h"
#include "platform/dynlib.h"

namespace kestrova {

using PFN_AudioEncReset = int32_t (*)(int32_t);
using PFN_AudioEncEncode = int32_t (*)(int32_t, int32_t, int32_t);

class CLS_AudioDecLib {
public:
    // Loads the audio library and binds its five functions; 0 also when
    // already loaded, -1 when it does not load.
    int32_t Load();
    // 0 when the library was unloaded; -1 when none is loaded or the system refused.
    int32_t Unload();

    platform::LibraryHandle m_hModule = nullptr;
    PFN_InitAudioDec m_pfnInitAudioDec = nullptr;
    PFN_CreateAudioDecoder m_pfnCreateAudioDecoder = nullptr;
    PFN_DecodeAudio m_pfnDecodeAudio = nullptr;
    PFN_DeleteAudioDecoder m_pfnDeleteAudioDecoder = nullptr;
    PFN_DestroyAudioDec m_pfnDestroyAudioDec = nullptr;
    // Reached only by the AudioEncReset / AudioEncEncode exports; the loader never fills them.
    PFN_AudioEncReset m_pfnAudioEncReset = nullptr;
    PFN_AudioEncEncode m_pfnAudioEncEncode = nullptr;
};

}  // namespace kestrova

#endif
