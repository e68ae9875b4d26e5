/* Library log: one function every part of the library reports through. */
#ifndef ORVELFS3_FUSE_LOG_H
#define ORVELFS3_FUSE_LOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* Syslog levels: failures at FUSE_LOG_ERR, tracing at FUSE_LOG_DEBUG. */
enum fuse_log_level {
	FUSE_LOG_EMERG = 0,
	FUSE_LOG_ALERT = 1,
	FUSE_LOG_CRIT = 2,
	FUSE_LOG_ERR = 3,
	FUSE_LOG_WARNING = 4,
	FUSE_LOG_NOTICE = 5,
	FUSE_LOG_INFO = 6,
	FUSE_LOG_DEBUG = 7
};

typedef void (*fuse_log_func_t)(enum fuse_log_level level, const char *fmt, va_list ap);

/* Installs func; a null func restores the built-in one. */
void fuse_set_log_func(fuse_log_func_t func);

void fuse_log(enum fuse_log_level level, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

/* Sends the built-in function's output to syslog from now on. */
void fuse_log_enable_syslog(const char *ident, int option, int facility);
void fuse_log_close_syslog(void);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
