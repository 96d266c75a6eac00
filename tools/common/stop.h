// A clean stop on Ctrl-C or SIGTERM: the signal only sets a flag, and the
// tool finishes what it has in hand, closes its outputs whole and exits
// as it would at the end of its input.
#ifndef KESTROVA_TOOLS_STOP_H
#define KESTROVA_TOOLS_STOP_H

namespace kestrova::tools {

// From now on SIGINT and SIGTERM ask for a stop instead of ending the
// process. System calls that they interrupt are restarted.
void CatchStopSignals();

// The signal that asked for a stop, or 0.
int StopSignal();

inline bool StopRequested() { return StopSignal() != 0; }

}  // namespace kestrova::tools

#endif
