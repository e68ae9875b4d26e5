// A directory opened through the high-level interface. The peer's file
// handle is the handle's number in the instance's table, never an address.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Instance.h"

namespace orvelfs3 {

// One entry of a kept listing; attr holds a stat or a Darwin record.
struct DirEntry {
	alignas(8) unsigned char attr[192];
	uint32_t flags;
	std::string name;
};

struct DirHandle {
	std::mutex lock; // one listing request at a time
	fuse_instance *instance = nullptr;
	fuse_req_t request = nullptr; // while the file system's readdir runs
	std::vector<char> answer;     // its size is the room allocated
	std::vector<DirEntry> kept;
	uint32_t answer_len = 0;
	uint32_t wanted_len = 0;
	bool listing_kept = false;
	bool plus = false;
	uint64_t fh = 0; // the file system's own handle
	int error = 0;
	uint64_t nodeid = 0;
};

// The handle with that number, or null for a stale or forged one.
std::shared_ptr<DirHandle> findDirHandle(fuse_instance *f, uint64_t number);

} // namespace orvelfs3
