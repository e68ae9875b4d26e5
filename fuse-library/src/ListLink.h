// Intrusive circular list link; a lone link points at itself.
#pragma once

namespace orvelfs3 {

struct ListLink {
	ListLink *next = this;
	ListLink *prev = this;

	ListLink() = default;
	ListLink(const ListLink &) = delete;
	ListLink &operator=(const ListLink &) = delete;

	bool empty() const { return next == this; }

	void append(ListLink *link)
	{
		link->prev = prev;
		link->next = this;
		prev->next = link;
		prev = link;
	}

	void unlink()
	{
		prev->next = next;
		next->prev = prev;
		next = prev = this;
	}
};

} // namespace orvelfs3
