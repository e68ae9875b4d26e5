#pragma once

#include "fskit/FSVolume.h"
#include "fskit/kernel/KernelHostOptions.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace fskit::kernel {

class KernelSession;

// Serves a volume as a directory of the Linux kernel: mounts a FUSE file system
// on a directory (as root, through /dev/fuse) and answers the kernel's requests
// by calling the volume's operations, as FSKit would.
//
// The volume is activated and mounted by mount(). Service ends when the
// directory is unmounted (by umount from outside or by unmount()) or when end()
// is called; the host then closes what remains open, reclaims every item the
// kernel held, unmounts and deactivates the volume, and leaves no thread,
// descriptor or mount behind.
//
// A renameItem whose overItem is set exchanges the two names, as the module
// does; the host builds a replacing rename from an exchange and a removal.
class KernelHost {
public:
  enum class UnmountMode {
    normal, // fails with EBUSY while the directory is in use
    lazy,   // detaches at once; service ends with the last open file
  };

  // Activates `volume` (FSVolumeOperations required), calls its mount and
  // mounts it on `mountPoint`. Throws fskit::Error: the volume's error from
  // activation or mount, or the POSIX error of opening /dev/fuse or of mount(2);
  // nothing stays mounted or activated after a failure.
  static std::unique_ptr<KernelHost> mount(FSVolumeRef volume, std::string mountPoint,
                                           KernelHostOptions options = {});

  // Ends service first if it still runs (as end() does), then waits for it.
  ~KernelHost();
  KernelHost(const KernelHost&) = delete;
  KernelHost& operator=(const KernelHost&) = delete;

  const std::string& mountPoint() const noexcept { return mountPoint_; }
  const FSVolumeRef& volume() const noexcept { return volume_; }
  // The kernel's id of the mount, which names it while it is attached.
  std::uint64_t mountIdentifier() const noexcept;

  // Unmounts the directory. Throws fskit::Error (POSIX domain) when umount2
  // fails, EINVAL when the directory no longer holds this volume's mount.
  void unmount(UnmountMode mode = UnmountMode::normal);
  // Ends service now, whatever is open: detaches the mount if it is still
  // attached and releases every caller still waiting for the volume (they fail).
  void end();
  // Ends service now and leaves the mount in place, dead: the kernel answers
  // every use of it with ENOTCONN until it is unmounted, so nothing anyone does
  // there reaches the directory underneath (a detached mount would bare it).
  void abandon();

  // Blocks until service has ended and the volume was deactivated.
  void wait();
  // The same, for at most `timeout`; true when it ended.
  bool waitFor(std::chrono::milliseconds timeout);

private:
  KernelHost(FSVolumeRef volume, std::string mountPoint, std::shared_ptr<KernelSession> session);

  FSVolumeRef volume_;
  std::string mountPoint_;
  std::shared_ptr<KernelSession> session_;
};

} // namespace fskit::kernel
