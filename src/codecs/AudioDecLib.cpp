#include "codecs/AudioDecLib.h"

#include "Share/CommonFun.h"
#include "codecs/Binding.h"
#include "codecs/LibraryNames.h"

namespace kestrova {

int32_t CLS_AudioDecLib::Load() {
    if (m_hModule != nullptr) return 0;
    platform::LibraryHandle library = LoadLibraryBesideModule(names::kModuleFile, names::kAudioFile, nullptr);
    if (library == nullptr) return -1;
    m_hModule = library;
    BindSlot(library, "InitAudioDec", m_pfnInitAudioDec);
    BindSlot(library, "CreateAudioDecoder", m_pfnCreateAudioDecoder);
    BindSlot(library, "DecodeAudio", m_pfnDecodeAudio);
    BindSlot(library, "DeleteAudioDecoder", m_pfnDeleteAudioDecoder);
    BindSlot(library, "DestroyAudioDec", m_pfnDestroyAudioDec);
    return 0;
}

int32_t CLS_AudioDecLib::Unload() { return UnloadBinding(m_hModule); }

}  // namespace kestrova
