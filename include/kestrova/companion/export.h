/* Symbol export for companion libraries of Kestrova. */
#ifndef KESTROVA_COMPANION_EXPORT_H
#define KESTROVA_COMPANION_EXPORT_H

#if defined(_WIN32)
#  define KESTROVA_COMPANION_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#  define KESTROVA_COMPANION_EXPORT __attribute__((visibility("default")))
#else
#  define KESTROVA_COMPANION_EXPORT
#endif

#endif
