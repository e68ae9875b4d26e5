#include "fskit/kernel/KernelHost.h"

#include "KernelSession.h"

namespace fskit::kernel {

std::unique_ptr<KernelHost> KernelHost::mount(FSVolumeRef volume, std::string mountPoint, KernelHostOptions options) {
  auto session = std::make_shared<KernelSession>(volume, std::move(options));
  session->start(mountPoint);
  return std::unique_ptr<KernelHost>(new KernelHost(std::move(volume), std::move(mountPoint), std::move(session)));
}

KernelHost::KernelHost(FSVolumeRef volume, std::string mountPoint, std::shared_ptr<KernelSession> session)
    : volume_(std::move(volume)), mountPoint_(std::move(mountPoint)), session_(std::move(session)) {}

KernelHost::~KernelHost() { session_->close(); }

void KernelHost::unmount(UnmountMode mode) { session_->unmount(mode == UnmountMode::lazy); }

std::uint64_t KernelHost::mountIdentifier() const noexcept { return session_->mountIdentifier(); }

void KernelHost::end() { session_->end(); }

void KernelHost::abandon() { session_->abandon(); }

void KernelHost::wait() { session_->waitFor(std::nullopt); }

bool KernelHost::waitFor(std::chrono::milliseconds timeout) { return session_->waitFor(timeout); }

} // namespace fskit::kernel
