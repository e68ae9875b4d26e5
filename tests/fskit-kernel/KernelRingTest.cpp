#include "MountFixture.h"

#include "FuseConnections.h"

#include "log/CapturingLogSink.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace fskit::testing {
namespace {

using namespace std::chrono_literals;

std::size_t descriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The rings start once the kernel's INIT is answered, which mount() does not wait for.
bool servedThroughRing(const oslog::ScopedLogCapture& capture) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    for (const auto& message : capture.messages("kernel"))
      if (message.find("through io_uring") != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Answers every read from a thread of its own a little later, as a volume
// that passes requests on to another process does.
class LateReadingVolume final : public PassthroughVolume {
public:
  using PassthroughVolume::PassthroughVolume;

  void read(FSItemRef item, std::int64_t offset, std::int64_t length, std::shared_ptr<FSMutableFileDataBuffer> buffer,
            Reply<std::int64_t> reply) override {
    std::thread([this, item, offset, length, buffer, reply] {
      std::this_thread::sleep_for(20ms);
      PassthroughVolume::read(item, offset, length, buffer, reply);
    }).detach();
  }
};

// Holds every read until the test lets it go.
class HoldingVolume final : public PassthroughVolume {
public:
  using PassthroughVolume::PassthroughVolume;

  void read(FSItemRef, std::int64_t, std::int64_t, std::shared_ptr<FSMutableFileDataBuffer>,
            Reply<std::int64_t> reply) override {
    std::lock_guard guard(lock);
    held.push_back(std::move(reply));
    changed.notify_all();
  }
  bool waitForHeld(std::size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 60s, [&] { return held.size() >= count; });
  }
  void releaseAll() {
    std::vector<Reply<std::int64_t>> replies;
    {
      std::lock_guard guard(lock);
      replies.swap(held);
    }
    for (auto& reply : replies) reply(0, std::nullopt);
  }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<Reply<std::int64_t>> held;
};

// Reads a whole file with O_DIRECT (each read a request of its own); errno or 0.
int readDirect(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
  if (fd < 0) return errno;
  alignas(4096) static thread_local char buffer[4096];
  ssize_t count = ::read(fd, buffer, sizeof buffer);
  int error = count < 0 ? errno : 0;
  ::close(fd);
  return error;
}

class KernelRingTest : public MountFixture {
protected:
  // Waits a minute at most for every caller; callers still waiting then are
  // released by aborting the connection, so that a fault fails the test
  // instead of hanging it in the futures' destructors.
  template <class T> bool allFinish(std::vector<std::future<T>>& callers) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (auto& caller : callers) {
      if (caller.wait_until(deadline) != std::future_status::ready) {
        testsupport::abortFuseConnections(root_);
        return false;
      }
    }
    return true;
  }

  void SetUp() override {
    if (!servesThroughRing()) GTEST_SKIP() << "the ring's own cases run in the suite's ring run";
    MountFixture::SetUp();
  }

  template <class Volume> std::shared_ptr<Volume> mountOnRing() {
    auto volume = std::make_shared<Volume>(backing_.string());
    kernel::KernelHostOptions options;
    options.ioUring = true;
    host_ = kernel::KernelHost::mount(volume, mountPoint_.string(), options);
    return volume;
  }
};

// More requests wait on one CPU's queue than it has entries, each answered
// later from another thread: every answer goes back through its entry, and
// each entry serves the next request once its answer is in.
TEST_F(KernelRingTest, LateAnswersFromOtherThreadsCommitThroughTheirEntries) {
  constexpr int files = 24;
  for (int i = 0; i < files; ++i) {
    std::ofstream(behind("f" + std::to_string(i))) << std::string(4096, static_cast<char>('a' + i % 26));
  }
  oslog::ScopedLogCapture capture;
  mountOnRing<LateReadingVolume>();
  ASSERT_TRUE(servedThroughRing(capture));

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < files; ++i) {
    readers.push_back(std::async(std::launch::async, [&, i] {
      // All on CPU 0: its queue takes every request.
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      for (int round = 0; round < 3; ++round) {
        int fd = ::open(at("f" + std::to_string(i)).c_str(), O_RDONLY | O_DIRECT);
        if (fd < 0) return false;
        alignas(4096) char buffer[4096];
        bool same = ::read(fd, buffer, sizeof buffer) == 4096 &&
                    std::string(buffer, 4096) == std::string(4096, static_cast<char>('a' + i % 26));
        ::close(fd);
        if (!same) return false;
      }
      return true;
    }));
  }
  ASSERT_TRUE(allFinish(readers));
  for (auto& reader : readers) EXPECT_TRUE(reader.get());
}

// Ending the mount while the volume holds requests in entries: the callers are
// told the connection went, every queue thread ends and every descriptor goes, and the answers
// the volume gives afterwards find nowhere to go.
TEST_F(KernelRingTest, EndingWhileEntriesWaitLeavesNoThreadOrDescriptor) {
  std::thread([] {}).join();
  std::size_t threadsBefore = threadCount();
  std::size_t descriptorsBefore = descriptorCount();
  for (int i = 0; i < 4; ++i) std::ofstream(behind("held" + std::to_string(i))) << std::string(4096, 'h');
  oslog::ScopedLogCapture capture;
  auto volume = mountOnRing<HoldingVolume>();
  ASSERT_TRUE(servedThroughRing(capture));

  std::vector<std::future<int>> callers;
  for (int i = 0; i < 4; ++i)
    callers.push_back(std::async(std::launch::async, [&, i] { return readDirect(at("held" + std::to_string(i))); }));
  ASSERT_TRUE(volume->waitForHeld(4));
  host_->end();
  ASSERT_TRUE(allFinish(callers));
  // Told the connection went, as callers on /dev/fuse are.
  for (auto& caller : callers) EXPECT_EQ(caller.get(), ENOTCONN);
  ASSERT_TRUE(host_->waitFor(60s));
  EXPECT_EQ(volume->deactivations(), 1);
  volume->releaseAll();
  host_.reset();
  EXPECT_EQ(threadCount(), threadsBefore);
  volume.reset();
  EXPECT_EQ(descriptorCount(), descriptorsBefore);
}

} // namespace
} // namespace fskit::testing
