/*
 * Keeps one status line on stderr, going back with a carriage return and erasing the rest of the
 * line with an escape sequence. Update and Show share one throttle, drawn_ and last_, so a call
 * that comes within 100 ms of the last drawing is dropped whichever of them drew it. Clear also
 * lifts the throttle, and the next call draws at once.
 */
#include "progress.h"

#include <unistd.h>

namespace kestrova::tools {

bool IsTerminal(std::FILE *f) { return isatty(fileno(f)) == 1; }

std::string Clock(double seconds) {
    // Negative times count as 0, others round to the nearest second: 59.6 gives "1:00" and 3725
    // gives "1:02:05".
    const auto s = static_cast<long long>(seconds < 0 ? 0 : seconds + 0.5);
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

Progress::Progress(bool enabled) : enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

double Progress::Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::Update(double fraction, uint64_t packets, uint64_t pictures) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // drawn_ is tested first because last_ holds no drawing time until a line has been drawn.
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    const double elapsed = Elapsed();
    const double fps = elapsed > 0 ? pictures / elapsed : 0;
    if (fraction < 0) {  // an input of unknown length
        std::fprintf(stderr, "\r%llu packets  %llu pictures  %.1f fps  %s elapsed\033[K",
                     static_cast<unsigned long long>(packets), static_cast<unsigned long long>(pictures), fps,
                     Clock(elapsed).c_str());
    } else {
        // Assumes a steady rate: 30 s at a fraction of 0.25 make 120 s in all, so "1:30" is left.
        // Very small fractions would give wild estimates, and zero would divide by zero.
        const std::string left = fraction > 0.001 ? Clock(elapsed / fraction - elapsed) : "?";
        std::fprintf(stderr, "\r%3d%%  %llu packets  %llu pictures  %.1f fps  %s elapsed  %s left\033[K",
                     static_cast<int>(fraction * 100), static_cast<unsigned long long>(packets),
                     static_cast<unsigned long long>(pictures), fps, Clock(elapsed).c_str(), left.c_str());
    }
    std::fflush(stderr);
}

void Progress::Show(const std::string &text) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
}

void Progress::Clear() {
    // Writes nothing when no line stands, so a disabled Progress stays silent here too.
    if (drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn_ = false;
    }
}

}  // namespace kestrova::tools
