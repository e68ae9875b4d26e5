// The library's single log function: standard error by default, syslog once
// enabled, or whatever the file system installs.
#include "orvelfs3/fuse_log.h"

#include <atomic>
#include <cstdio>
#include <syslog.h>

namespace {

void defaultLogFunc(enum fuse_log_level level, const char *fmt, va_list ap);

std::atomic<fuse_log_func_t> currentLogFunc{defaultLogFunc};
std::atomic<bool> syslogEnabled{false};

void defaultLogFunc(enum fuse_log_level level, const char *fmt, va_list ap)
{
	if (syslogEnabled.load()) {
		char text[512];
		vsnprintf(text, sizeof(text), fmt, ap);
		int priority = static_cast<int>(level);
		if (priority < 0 || priority > LOG_DEBUG)
			priority = LOG_ERR;
		syslog(priority, "%s", text);
		return;
	}
	vfprintf(stderr, fmt, ap);
}

} // namespace

extern "C" {

void fuse_set_log_func(fuse_log_func_t func)
{
	currentLogFunc.store(func ? func : defaultLogFunc);
}

void fuse_log(enum fuse_log_level level, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	currentLogFunc.load()(level, fmt, ap);
	va_end(ap);
}

void fuse_log_enable_syslog(const char *ident, int option, int facility)
{
	syslogEnabled.store(true);
	openlog(ident, option, facility);
}

// The built-in function keeps using syslog afterwards; syslog reopens on
// demand.
void fuse_log_close_syslog(void)
{
	closelog();
}

} // extern "C"
