#pragma once

#include "fskit/Data.h"
#include "fskit/FSItem.h"
#include "fskit/FSMutableFileDataBuffer.h"
#include "fskit/Reply.h"

#include <cstdint>
#include <memory>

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
};

} // namespace fskit
