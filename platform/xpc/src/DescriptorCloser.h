#pragma once

#include "UniqueFd.h"

namespace xpc::detail {

// Closes descriptors that another process sent us, on a thread of its own. Such a close
// can wait for as long as the sender likes (a socket with unsent data and a linger time,
// a file whose flush a hostile server never answers), so it must never run on an I/O
// thread or on a connection's queue. Sockets lose their linger time first.
void closeReceived(UniqueFd fd) noexcept;

// Closes one of our own connection sockets on the same thread. Descriptors a peer sent
// that still wait in its queue would otherwise be released by the close itself, as the
// sender likes; with `takeQueued` they are taken out and closed as above first. A peer not
// trusted with descriptors gets none of them taken in (see receivePacket): the close
// releases them without a flush, and a socket among them keeps its linger time.
void closeConnectionSocket(UniqueFd fd, bool takeQueued = true) noexcept;

} // namespace xpc::detail
