// dispatch.h -- the kernel choice behind deint_cpu.h: a processor's flags,
// and a kernel table filled from them.
#ifndef KESTROVA_DEINTERLACE_DISPATCH_H
#define KESTROVA_DEINTERLACE_DISPATCH_H

#include <cstdint>

#include "deinterlace/cpu.h"
#include "deinterlace/deint_cpu.h"
#include "deinterlace/kernel.h"

// The flags of a processor description: the rule of which kernels it runs and which of them measured
// fastest there. DeintCpuFlags() is this of DeintDetectCpu(), under the mask.
uint32_t DeintCpuFlagsOf(const DeintCpu &cpu);

// GetCpuSimdLevel of the processor, read once.
int32_t DeintCpuSimdLevel();

// Fills the table from the scalar reference up, each instruction set in `flags` overriding the slots it
// has, and returns the kernel that the table now is.
DeintKernel DeintDspInit(DeintDsp *dsp, uint32_t flags);

// Whether the field step stores the current field in the kernel's pass (DeintRows::fresh) rather than a
// row ahead of it: what measured faster for the kernel (docs/performance.md).
bool DeintStoresInPass(DeintKernel kernel);

#endif
