// A clean stop on Ctrl-C or SIGTERM: the signal only sets a flag, and the
// tool finishes what it has in hand, closes its outputs whole and exits
// as it would at the end of its input.
#ifndef KESTROVA_TOOLS_STOP_H
#define KESTROVA_TOOLS_STOP_H

namespace kestrova::tools {

// From now on SIGINT and SIGTERM ask for a stop instead of ending the
// process, and SIGPIPE is ignored (see ReaderGone). System calls that they
// interrupt are restarted.
void CatchStopSignals();

// The signal that asked for a stop, or 0.
int StopSignal();

inline bool StopRequested() { return StopSignal() != 0; }

// Asks for a stop as `signal` would.
void RequestStop(int signal);

// After a failed write: true when it failed because the reader of a pipe
// went away (EPIPE; SIGPIPE is ignored once CatchStopSignals ran), and
// then asks for a stop, as a viewer that was closed ends the run.
bool ReaderGone();

}  // namespace kestrova::tools

#endif
