#pragma once

#include "fskit/Data.h"
#include "fskit/FSItem.h"
#include "fskit/FSMutableFileDataBuffer.h"
#include "fskit/Reply.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace fskit {

// Reading and writing file contents.
class FSVolumeReadWriteOperations {
public:
  virtual ~FSVolumeReadWriteOperations() = default;

  // Fills `buffer` from its start with up to `length` bytes at `offset`; the
  // reply carries the count. The buffer lives until the reply.
  virtual void read(FSItemRef item, std::int64_t offset, std::int64_t length,
                    std::shared_ptr<FSMutableFileDataBuffer> buffer, Reply<std::int64_t> reply) = 0;
  // The reply carries the number of bytes written.
  virtual void write(Data contents, FSItemRef item, std::int64_t offset, Reply<std::int64_t> reply) = 0;
  // A write of an open made for appending (FSVolumeOpenMode::append), for a
  // host whose kernel leaves the end of the file to the file system: the data
  // lands at the end of the file as the volume finds it, `offset` being only
  // the host's idea of it. A volume that keeps no such opens writes at `offset`.
  virtual void appendContents(Data contents, FSItemRef item, std::int64_t offset, Reply<std::int64_t> reply) {
    write(std::move(contents), std::move(item), offset, std::move(reply));
  }
};

} // namespace fskit
