#include "ReceiveWaiter.h"

#include <cerrno>
#include <sys/epoll.h>

#include "Session.h"

namespace orvelfs3 {

namespace {

constexpr uint64_t kRequests = 0;
constexpr uint64_t kWake = 1;

} // namespace

ReceiveWaiter::ReceiveWaiter(int fd, int wakeFd)
{
	if (fd < 0)
		return;
	support::UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
	if (!epoll)
		return;
	epoll_event requests{};
	requests.events = EPOLLIN | EPOLLEXCLUSIVE;
	requests.data.u64 = kRequests;
	if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &requests) != 0)
		return;
	if (wakeFd != -1) {
		// not exclusive: an exit must reach every worker
		epoll_event wake{};
		wake.events = EPOLLIN;
		wake.data.u64 = kWake;
		if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wakeFd, &wake) != 0)
			return;
	}
	epoll_ = std::move(epoll);
}

int ReceiveWaiter::wait(fuse_lowlevel_session *se)
{
	for (;;) {
		epoll_event events[2];
		const int n = epoll_wait(epoll_.get(), events, 2, -1);
		if (se->exited.load())
			return 0;
		if (n < 0)
			// on a valid instance only a signal ends the wait early
			return errno == EINTR ? -EINTR : 1;
		for (int i = 0; i < n; i++) {
			if (events[i].data.u64 == kRequests)
				return 1;
		}
	}
}

} // namespace orvelfs3
