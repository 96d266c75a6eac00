/*
 * Holds the number of the latest stop request in one flag, which the signal handler and
 * RequestStop both set and StopSignal reads.
 */
#include "stop.h"

#include <cerrno>
#include <csignal>

namespace kestrova::tools {

namespace {

// The type that the language lets a signal handler write while other code reads it.
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void AskToStop(int signal) { g_stopSignal = signal; }

}  // namespace

void CatchStopSignals() {
#ifdef _WIN32
    std::signal(SIGINT, AskToStop);
    std::signal(SIGTERM, AskToStop);
#else
    struct sigaction action = {};
    action.sa_handler = AskToStop;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void RequestStop(int signal) { g_stopSignal = signal; }

bool ReaderGone() {
#ifdef EPIPE
    // Reads errno, so it must be called right after the failed write, before another call can
    // change it.
    if (errno != EPIPE) return false;
#  ifdef SIGPIPE
    RequestStop(SIGPIPE);
#  else
    RequestStop(SIGTERM);
#  endif
    return true;
#else
    return false;
#endif
}

int StopSignal() { return g_stopSignal; }

}  // namespace kestrova::tools
