// Allocation that reports a shortage as null, for paths that answer ENOMEM
// instead of throwing across the C interface.
#pragma once

#include <memory>
#include <new>

namespace orvelfs3 {

template <class T, class... Args> std::unique_ptr<T> tryMake(Args &&...args)
{
	try {
		return std::make_unique<T>(std::forward<Args>(args)...);
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

} // namespace orvelfs3
