// File names of this module and of the companion libraries it loads.
#ifndef KESTROVA_CODECS_LIBRARY_NAMES_H
#define KESTROVA_CODECS_LIBRARY_NAMES_H

namespace kestrova::names {

#if defined(_WIN32)
inline constexpr char kModuleFile[] = "Kestrova.dll";
inline constexpr char kVideoPreferredFile[] = "Lumacorde_mx.dll";
inline constexpr char kVideoFallbackFile[] = "Lumacorde.dll";
inline constexpr char kAudioFile[] = "Tonivale.dll";
#else
inline constexpr char kModuleFile[] = "libKestrova.so";
inline constexpr char kVideoPreferredFile[] = "libLumacorde_mx.so";
inline constexpr char kVideoFallbackFile[] = "libLumacorde.so";
inline constexpr char kAudioFile[] = "libTonivale.so";
#endif

}  // namespace kestrova::names

#endif
