// The whole-stack allocation interposer of stack_sweep_test: the program
// defines malloc, calloc, realloc, the aligned forms and operator new, so
// every allocation of the module, the companions, FFmpeg's libraries and
// the C and C++ runtimes passes through it (the sanitizers' allocators
// included, which it forwards to). While armed it counts allocations, notes
// which library asked for each, and fails one chosen allocation.
#ifndef KESTROVA_TESTS_HARDENING_ALLOC_INTERPOSER_H
#define KESTROVA_TESTS_HARDENING_ALLOC_INTERPOSER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::test::interposer {

// The libraries allocations are told apart by; kOther is everything else
// (the C and C++ runtimes, the loader, the test).
enum Library : uint8_t { kModule, kLumacorde, kTonivale, kBrantel, kAvcodec, kAvutil, kSwscale, kOther, kLibraries };
const char *LibraryName(Library library);

// Notes the address ranges of the loaded libraries by their file names,
// and sets up the notes that processes forked after it share.
void MapLibraries();

// Starts counting from 0; failAt > 0 makes that allocation fail, and with
// onward every one after it too. Only a stretch without a failure (failAt
// 0) notes libraries and sizes.
void Arm(uint64_t failAt, bool onward = false);
// Stops counting; the number of allocations since Arm.
uint64_t Disarm();
// The number the last Disarm of any process since MapLibraries gave.
uint64_t NotedTotal();
// The library of allocation n (1-based) of the last armed stretch, as far as
// kept (the first kMaxNoted).
constexpr uint64_t kMaxNoted = 1u << 20;
Library LibraryOf(uint64_t n);
// The size asked for by allocation n.
size_t SizeOf(uint64_t n);

}  // namespace kestrova::test::interposer

#endif
