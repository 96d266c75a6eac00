/*
 * Loads the H.264 decoder library, trying the preferred file before the fallback, and fills the
 * same three slots from whichever one loaded.
 */
#include "codecs/VideoDecLib.h"

#include "LogMessages.h"
#include "Share/CommonFun.h"
#include "codecs/Binding.h"
#include "codecs/LibraryNames.h"
#include "kestrova/kestrova.h"

namespace kestrova {

int32_t CLS_VideoDecLib::Load() {
    if (m_hModule != nullptr) return KESTROVA_OK;
    platform::LibraryHandle library = LoadLibraryBesideModule(names::kModuleFile, names::kVideoPreferredFile, nullptr);
    if (library == nullptr) {
        LogLine(logmsg::kPreferredVideoLoadFailed);
        library = LoadLibraryBesideModule(names::kModuleFile, names::kVideoFallbackFile, nullptr);
        if (library == nullptr) {
            LogLine(logmsg::kFallbackVideoLoadFailed);
            return KESTROVA_FAILED;
        }
    }
    // Stored only once a library has loaded, so after a failure the next Load tries both files
    // again.
    m_hModule = library;
    BindSlot(library, "Hi264DecCreate", m_pfnHi264DecCreate);
    BindSlot(library, "Hi264DecDestroy", m_pfnHi264DecDestroy);
    BindSlot(library, "Hi264DecFrame", m_pfnHi264DecFrame);
    return KESTROVA_OK;
}

// Resets the handle alone; the slots keep their old addresses and must not be called after a
// successful unload.
int32_t CLS_VideoDecLib::Unload() { return UnloadBinding(m_hModule); }

}  // namespace kestrova
