#include "ZVDaemon/Requester.h"

#include <poll.h>
#include <sys/stat.h>

namespace ZVDaemon {

bool Requester::alive() const {
  if (!process || !*process) return false;
  // A process descriptor becomes readable when its process ends.
  pollfd ended{process->get(), POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

bool Requester::isSameProcess(const support::UniqueFd* other, pid_t otherPid) const {
  if (!process || !*process || !other || !*other || otherPid != pid) return false;
  // Two descriptors of one process are the same open file of the pidfs.
  struct stat mine {}, theirs {};
  return ::fstat(process->get(), &mine) == 0 && ::fstat(other->get(), &theirs) == 0 && mine.st_ino == theirs.st_ino &&
         mine.st_dev == theirs.st_dev && alive();
}

} // namespace ZVDaemon
