// The progress line that a tool redraws in place on a terminal.
#ifndef KESTROVA_TOOLS_PROGRESS_H
#define KESTROVA_TOOLS_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrova::tools {

// True when the stream is a terminal.
bool IsTerminal(std::FILE *f);

// "m:ss" (or "h:mm:ss") for a number of seconds.
std::string Clock(double seconds);

class Progress {
public:
    // Draws on stderr, and only when `enabled`.
    explicit Progress(bool enabled);
    // Redraws the line, at most ten times a second: `fraction` of the work
    // done (negative: not known), packets and pictures so far.
    void Update(double fraction, uint64_t packets, uint64_t pictures);
    // Redraws the line with a text of the caller's, as often as Update.
    void Show(const std::string &text);
    // Erases the line, so that what follows starts on a clean one.
    void Clear();
    double Elapsed() const;

private:
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace kestrova::tools

#endif
