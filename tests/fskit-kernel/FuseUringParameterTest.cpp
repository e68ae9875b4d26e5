#include "MountFixture.h"

#include "log/CapturingLogSink.h"

#include <chrono>
#include <fstream>
#include <thread>
#include <string>

namespace fskit::testing {
namespace {

using FuseUringParameterTest = MountFixture;

std::string readAll(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Whether the kernel host logged `text` within a few seconds: the reader is
// chosen once the kernel's INIT is answered, which mount() does not wait for.
bool logged(const oslog::ScopedLogCapture& capture, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    for (const auto& message : capture.messages("kernel"))
      if (message.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// The kernel's parameter decides at INIT: off, /dev/fuse serves; on, the
// rings do, and a connection that has them keeps them when it is switched off.
TEST_F(FuseUringParameterTest, TheKernelsParameterDecidesWhichReaderServes) {
  auto lock = lockFuseUring();
  ASSERT_TRUE(lock) << "another test held the enable_uring lock for two minutes";
  auto before = setFuseUring(false);
  if (!before) GTEST_SKIP() << "this kernel serves no FUSE over io_uring";
  struct Restore {
    bool value;
    ~Restore() { setFuseUring(value); }
  } restore{*before};
  std::ofstream(behind("file")) << "contents";
  kernel::KernelHostOptions options;
  options.ioUring = true;
  {
    oslog::ScopedLogCapture capture;
    host_ = kernel::KernelHost::mount(std::make_shared<PassthroughVolume>(backing_.string()), mountPoint_.string(),
                                      options);
    EXPECT_EQ(readAll(at("file")), "contents");
    EXPECT_TRUE(logged(capture, "through /dev/fuse (the kernel offers no io_uring)"));
    for (const auto& message : capture.messages("kernel")) EXPECT_EQ(message.find("through io_uring"), std::string::npos);
    host_->unmount();
    ASSERT_TRUE(host_->waitFor(std::chrono::seconds(60)));
  }
  setFuseUring(true);
  {
    oslog::ScopedLogCapture capture;
    host_ = kernel::KernelHost::mount(std::make_shared<PassthroughVolume>(backing_.string()), mountPoint_.string(),
                                      options);
    EXPECT_EQ(readAll(at("file")), "contents");
    EXPECT_TRUE(logged(capture, "through io_uring"));
    setFuseUring(false);
    std::ofstream(at("new")) << "written";
    EXPECT_EQ(readAll(behind("new")), "written");
    host_->unmount();
    ASSERT_TRUE(host_->waitFor(std::chrono::seconds(60)));
  }
}

} // namespace
} // namespace fskit::testing
