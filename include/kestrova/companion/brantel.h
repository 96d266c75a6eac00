/*
 * brantel.h -- the logging library that Kestrova links against.
 *
 * Two call forms:
 *   a one-line message:   sdk_log_msg(fmt, ...);
 *   a located record:     sdk_log_buf_lock(); sdk_log_buf_date();
 *                         sdk_log_buf_msg("file: %s line: %d ", path, line);
 *                         sdk_err_buf_msg_unlock(fmt, ...);
 * Each form writes one line. sdk_log_buf_lock takes a process-wide lock
 * that sdk_err_buf_msg_unlock releases, so records of several threads never
 * interleave. Lines go to standard error, or are appended to the file named
 * by the environment variable BRANTEL_LOG_FILE when it is set.
 * Results are 0 and may be ignored.
 */
#ifndef KESTROVA_COMPANION_BRANTEL_H
#define KESTROVA_COMPANION_BRANTEL_H

#include <stdint.h>

#include "kestrova/companion/export.h"

#if defined(__GNUC__)
#  define BRANTEL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#  define BRANTEL_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

KESTROVA_COMPANION_EXPORT int32_t sdk_log_msg(const char *fmt, ...) BRANTEL_PRINTF(1, 2);
KESTROVA_COMPANION_EXPORT int32_t sdk_log_buf_lock(void);
KESTROVA_COMPANION_EXPORT int32_t sdk_log_buf_date(void);
KESTROVA_COMPANION_EXPORT int32_t sdk_log_buf_msg(const char *fmt, ...) BRANTEL_PRINTF(1, 2);
KESTROVA_COMPANION_EXPORT int32_t sdk_err_buf_msg_unlock(const char *fmt, ...) BRANTEL_PRINTF(1, 2);

#ifdef __cplusplus
}
#endif

#endif
