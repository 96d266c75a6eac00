# Project code builds warning-free: every target of ours links kestrova_warnings.
# Warnings stop the build only where asked for (the presets and CI turn it
# on), so a plain build with a newer compiler or FFmpeg still goes through.
option(KESTROVA_WERROR "Treat warnings in the project's own code as errors" OFF)
add_library(kestrova_warnings INTERFACE)
# C++ code takes no C-style casts (docs/architecture.md, Style); C files and
# the public C headers, which C compilers read too, are outside the check:
# the headers are included as written, and -Wold-style-cast reaches only C++.
target_compile_options(kestrova_warnings INTERFACE
  $<$<OR:$<CXX_COMPILER_ID:GNU>,$<CXX_COMPILER_ID:Clang>>:-Wall -Wextra $<$<BOOL:${KESTROVA_WERROR}>:-Werror>>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<OR:$<CXX_COMPILER_ID:GNU>,$<CXX_COMPILER_ID:Clang>>>:-Wold-style-cast>)
