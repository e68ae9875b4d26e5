// A chained hash table of nodes that grows and shrinks one bucket at a time
// (linear hashing), so no insertion or removal rehashes the whole table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "Node.h"

namespace orvelfs3 {

// Next is the node's chain link for this table; Hash gives a node's hash.
template <fuse_node *fuse_node::*Next, class Hash> class NodeHash {
public:
	static constexpr size_t kMinSize = 8192;

	NodeHash() : buckets_(kMinSize, nullptr) {}

	size_t size() const { return buckets_.size(); }
	size_t used() const { return used_; }
	size_t split() const { return split_; }

	// The chain where nodes of hash h live.
	fuse_node *chain(uint64_t h) const { return buckets_[indexFor(h)]; }

	void insert(fuse_node *node)
	{
		fuse_node *&head = buckets_[indexFor(Hash{}(node))];
		node->*Next = head;
		head = node;
		used_++;
		if (used_ >= size() / 2 && split_ < size() / 2)
			splitOne();
	}

	template <class Fn> void forEach(Fn fn) const
	{
		for (fuse_node *head : buckets_) {
			for (fuse_node *node = head; node; node = node->*Next)
				fn(node);
		}
	}

	// False when the node is not in its chain.
	bool remove(fuse_node *node)
	{
		fuse_node **link = &buckets_[indexFor(Hash{}(node))];
		while (*link && *link != node)
			link = &((*link)->*Next);
		if (!*link)
			return false;
		*link = node->*Next;
		node->*Next = nullptr;
		used_--;
		if (used_ < size() / 4)
			mergeSome();
		return true;
	}

private:
	size_t indexFor(uint64_t h) const
	{
		const size_t half = size() / 2;
		const size_t b = static_cast<size_t>(h % size());
		return b % half >= split_ ? b % half : b;
	}

	void splitOne()
	{
		const size_t half = size() / 2;
		fuse_node *moving = buckets_[split_];
		buckets_[split_] = nullptr;
		split_++;
		while (moving) {
			fuse_node *next = moving->*Next;
			fuse_node *&head = buckets_[indexFor(Hash{}(moving))];
			moving->*Next = head;
			head = moving;
			moving = next;
		}
		if (split_ == half) {
			try {
				buckets_.resize(size() * 2, nullptr);
				split_ = 0;
			} catch (const std::bad_alloc &) {
				// keeps working with longer chains
			}
		}
	}

	void mergeSome()
	{
		if (split_ == 0) {
			// the upper half is empty while nothing is split
			if (size() < 2 * kMinSize)
				return;
			buckets_.resize(size() / 2);
			try {
				buckets_.shrink_to_fit();
			} catch (const std::bad_alloc &) {
			}
			split_ = size() / 2;
		}
		const size_t half = size() / 2;
		for (int i = 0; i < 8 && split_ > 0; i++) {
			split_--;
			fuse_node *&upper = buckets_[split_ + half];
			if (!upper)
				continue;
			fuse_node **tail = &buckets_[split_];
			while (*tail)
				tail = &((*tail)->*Next);
			*tail = upper;
			upper = nullptr;
			break;
		}
	}

	std::vector<fuse_node *> buckets_;
	size_t used_ = 0;
	size_t split_ = 0;
};

} // namespace orvelfs3
