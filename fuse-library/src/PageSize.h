// Page size and the offset at which the loops' receive places a buffer in
// its allocation, so that WRITE data lands on a page boundary.
#pragma once

#include <cstddef>
#include <unistd.h>

namespace orvelfs3 {

inline size_t pageSize()
{
	static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	return size;
}

// The header and the WRITE record take 80 bytes ahead of the data.
inline constexpr size_t kWriteHeaderBytes = 80;

inline size_t kReceiveHeadroom()
{
	return pageSize() - kWriteHeaderBytes;
}

} // namespace orvelfs3
