// The audio library is looked up among the libraries already loaded into
// the process (RTLD_NOLOAD), so the answer comes from the very copy that
// Initial found, wherever it lies, and nothing new is loaded.

#include "audioformat.h"
#include "tonivale.h"

#include <dlfcn.h>

namespace kestrova::decode {

bool LoadedAudioFormat(int32_t coder, const uint8_t *frame, int32_t length, int32_t *rate, int32_t *channels) {
    void *library = dlopen("libTonivale.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return false;
    const auto outputFormat = reinterpret_cast<PFN_TonivaleOutputFormat>(dlsym(library, "TonivaleOutputFormat"));
    const bool known = outputFormat != nullptr && outputFormat(coder, frame, length, rate, channels) == 0;
    dlclose(library);  // only drops the reference taken above
    return known;
}

}  // namespace kestrova::decode
