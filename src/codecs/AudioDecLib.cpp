/*
 * Loads the audio codec library by name or from this module's directory, then looks up its entry
 * points for callers to use through the slots.
 */
#include "codecs/AudioDecLib.h"

#include "Share/CommonFun.h"
#include "codecs/Binding.h"
#include "codecs/LibraryNames.h"
#include "kestrova/kestrova.h"

namespace kestrova {

int32_t CLS_AudioDecLib::Load() {
    if (m_hModule != nullptr) return KESTROVA_OK;
    platform::LibraryHandle library = LoadLibraryBesideModule(names::kModuleFile, names::kAudioFile, nullptr);
    if (library == nullptr) return KESTROVA_FAILED;
    m_hModule = library;
    // A failed lookup does not fail Load, so callers test a slot before using it, as Initial does
    // with this one.
    BindSlot(library, "InitAudioDec", m_pfnInitAudioDec);
    BindSlot(library, "CreateAudioDecoder", m_pfnCreateAudioDecoder);
    BindSlot(library, "DecodeAudio", m_pfnDecodeAudio);
    BindSlot(library, "DeleteAudioDecoder", m_pfnDeleteAudioDecoder);
    BindSlot(library, "DestroyAudioDec", m_pfnDestroyAudioDec);
    return KESTROVA_OK;
}

int32_t CLS_AudioDecLib::Unload() { return UnloadBinding(m_hModule); }

}  // namespace kestrova
