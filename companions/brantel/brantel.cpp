// One line per record, to stderr or appended to $BRANTEL_LOG_FILE.
//
// A located record is assembled across four calls under one process-wide
// lock: sdk_log_buf_lock takes it, sdk_log_buf_date and sdk_log_buf_msg add
// to the pending line, sdk_err_buf_msg_unlock adds the message, writes the
// line and releases the lock. A one-line message is written in one go.

#include "kestrova/companion/brantel.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace {

constexpr size_t kLineCapacity = 4096;

// All constant-initialised: no work at load time.
std::mutex g_recordLock;
thread_local bool t_holdsRecordLock = false;
struct PendingLine {
    char text[kLineCapacity];
    size_t length;
} g_pending;

// A record is always exactly one line: a message's own leading and trailing
// line breaks are dropped and inner ones become spaces.
void AppendV(PendingLine &line, const char *fmt, va_list args) {
    char message[kLineCapacity];
    const int n = std::vsnprintf(message, sizeof message, fmt, args);
    if (n < 0) return;
    size_t end = static_cast<size_t>(n) < sizeof message ? static_cast<size_t>(n) : sizeof message - 1;
    size_t begin = 0;
    while (begin < end && (message[begin] == '\n' || message[begin] == '\r')) ++begin;
    while (end > begin && (message[end - 1] == '\n' || message[end - 1] == '\r')) --end;
    for (size_t i = begin; i < end && line.length < kLineCapacity - 1; ++i) {
        line.text[line.length++] = (message[i] == '\n' || message[i] == '\r') ? ' ' : message[i];
    }
    line.text[line.length] = '\0';
}

void AppendDate(PendingLine &line) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    const time_t seconds = now.tv_sec;
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    if (line.length < kLineCapacity - 1) {
        const int n = std::snprintf(line.text + line.length, kLineCapacity - line.length, "%s.%03ld ", stamp,
                                    static_cast<long>(now.tv_usec / 1000));
        if (n > 0) line.length += static_cast<size_t>(n);
        if (line.length > kLineCapacity - 1) line.length = kLineCapacity - 1;
    }
}

void Emit(const char *text, size_t length) {
    char out[kLineCapacity + 1];
    std::memcpy(out, text, length);
    size_t n = length;
    out[n++] = '\n';

    const char *path = std::getenv("BRANTEL_LOG_FILE");
    if (path != nullptr && path[0] != '\0') {
        if (FILE *f = std::fopen(path, "a")) {
            std::fwrite(out, 1, n, f);
            std::fclose(f);
            return;
        }
    }
    std::fwrite(out, 1, n, stderr);
}

}  // namespace

extern "C" {

int32_t sdk_log_msg(const char *fmt, ...) {
    if (fmt == nullptr) return 0;
    PendingLine line{};
    AppendDate(line);
    va_list args;
    va_start(args, fmt);
    AppendV(line, fmt, args);
    va_end(args);
    if (t_holdsRecordLock) {  // between lock and unlock of a record on this thread
        Emit(line.text, line.length);
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_recordLock);
    Emit(line.text, line.length);
    return 0;
}

int32_t sdk_log_buf_lock(void) {
    if (t_holdsRecordLock) return 0;
    g_recordLock.lock();
    t_holdsRecordLock = true;
    g_pending.length = 0;
    g_pending.text[0] = '\0';
    return 0;
}

int32_t sdk_log_buf_date(void) {
    if (t_holdsRecordLock) AppendDate(g_pending);
    return 0;
}

int32_t sdk_log_buf_msg(const char *fmt, ...) {
    if (fmt == nullptr || !t_holdsRecordLock) return 0;
    va_list args;
    va_start(args, fmt);
    AppendV(g_pending, fmt, args);
    va_end(args);
    return 0;
}

int32_t sdk_err_buf_msg_unlock(const char *fmt, ...) {
    // Only the thread that took the lock with sdk_log_buf_lock holds a record.
    if (!t_holdsRecordLock) return 0;
    if (fmt != nullptr) {
        va_list args;
        va_start(args, fmt);
        AppendV(g_pending, fmt, args);
        va_end(args);
    }
    Emit(g_pending.text, g_pending.length);
    g_pending.length = 0;
    t_holdsRecordLock = false;
    g_recordLock.unlock();
    return 0;
}

}  // extern "C"
