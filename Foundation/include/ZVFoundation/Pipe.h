#pragma once

#include "ZVFoundation/Data.h"
#include "ZVFoundation/UniqueFd.h"

#include "concurrency/Task.h"

namespace ZVFoundation {

// A one-way channel from a child process to us. The writing end goes to the
// child; Process::run() closes our copy of it once the child runs, so reading
// sees the end of the stream when the child (and whatever it started) is done.
class Pipe {
public:
  Pipe();

  // Reads everything up to the end of the stream without blocking a thread.
  // Start it before awaiting the child's exit, or a chatty child stalls on a
  // full pipe. Throws std::system_error on a read failure.
  concurrency::Task<Data> readToEnd();

  int readDescriptor() const noexcept { return read_.get(); }
  int writeDescriptor() const noexcept { return write_.get(); }
  void closeWriting() noexcept { write_.reset(); }

private:
  UniqueFd read_;
  UniqueFd write_;
};

} // namespace ZVFoundation
