// deint_paired.h -- deint_bench --paired: variants of the deinterlacer (kernels, ways of the field step)
// and the memcpy floor timed against each other in ABBA rounds on one thread, in the thread's CPU time.
#ifndef KESTROVA_BENCH_DEINT_PAIRED_H
#define KESTROVA_BENCH_DEINT_PAIRED_H

namespace deint_bench {

// argv after "--paired": VARIANT,VARIANT,... [--size 576i|1080i] [--rounds N] [--frames N]. The exit status.
int RunPaired(int argc, char **argv);

}  // namespace deint_bench

#endif
