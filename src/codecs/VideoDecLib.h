// The binding of the H.264 decoder library: its handle and three function slots.
#ifndef KESTROVA_CODECS_VIDEODECLIB_H
#define KESTROVA_CODECS_VIDEODECLIB_H

#include <cstdint>

#include "kestrova/companion/h264dec.h"
#include "platform/dynlib.h"

namespace kestrova {

class CLS_VideoDecLib {
public:
    // Loads the preferred library, else the fallback, and binds its
    // functions; 0 also when already loaded, -1 when neither loads. A name
    // the library does not export leaves its slot empty.
    int32_t Load();
    // 0 when the library was unloaded; -1 when none is loaded or the system refused.
    int32_t Unload();

    platform::LibraryHandle m_hModule = nullptr;
    PFN_Hi264DecCreate m_pfnHi264DecCreate = nullptr;
    PFN_Hi264DecDestroy m_pfnHi264DecDestroy = nullptr;
    PFN_Hi264DecFrame m_pfnHi264DecFrame = nullptr;
};

}  // namespace kestrova

#endif
