// The bytes after a request's header, read only within the length that both
// the header announced and the channel delivered.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>

#include "orvelfs3/fuse_buf.h"

namespace orvelfs3 {

class RequestBody {
public:
	RequestBody(const char *data, size_t size, const fuse_data_buf *received)
		: data_(data), size_(size), received_(received)
	{
	}

	size_t size() const { return size_; }
	const char *data() const { return data_; }

	// The buffer the request arrived in (for paths that hand it on whole).
	const fuse_data_buf *received() const { return received_; }

	// A copy of the record at offset, or nothing when it does not fit.
	template <class T> std::optional<T> record(size_t offset = 0) const
	{
		if (offset > size_ || size_ - offset < sizeof(T))
			return std::nullopt;
		T value;
		std::memcpy(&value, data_ + offset, sizeof(T));
		return value;
	}

	// count bytes at offset, or null when they do not fit.
	const char *bytes(size_t offset, size_t count) const
	{
		if (offset > size_ || size_ - offset < count)
			return nullptr;
		return data_ + offset;
	}

	// The NUL-terminated name at offset, or null when no NUL ends it inside
	// the body; next receives the offset just after its NUL.
	const char *name(size_t offset, size_t *next = nullptr) const
	{
		if (offset >= size_)
			return nullptr;
		const void *nul = std::memchr(data_ + offset, '\0', size_ - offset);
		if (!nul)
			return nullptr;
		if (next)
			*next = static_cast<size_t>(static_cast<const char *>(nul) - data_) + 1;
		return data_ + offset;
	}

private:
	const char *data_;
	size_t size_;
	const fuse_data_buf *received_;
};

} // namespace orvelfs3
