# Project code builds warning-free: every target of ours links kestrova_warnings.
add_library(kestrova_warnings INTERFACE)
target_compile_options(kestrova_warnings INTERFACE
  $<$<OR:$<CXX_COMPILER_ID:GNU>,$<CXX_COMPILER_ID:Clang>>:-Wall -Wextra -Werror>)
