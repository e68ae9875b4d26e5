// The mount options: what the session and the mount code read themselves,
// and the option string handed to the mount program.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "orvelfs3/fuse_common.h"

struct fuse_mount_options {
	int32_t allow_other = 0;
	int32_t allow_root = 0;
	int32_t quiet = 0;
	uint32_t max_read = 0;
	char *backend = nullptr;      // malloc'd
	char *program_opts = nullptr; // malloc'd; for the mount program's "-o"

	fuse_mount_options() = default;
	fuse_mount_options(const fuse_mount_options &) = delete;
	fuse_mount_options &operator=(const fuse_mount_options &) = delete;
	~fuse_mount_options()
	{
		std::free(backend);
		std::free(program_opts);
	}

	bool fskitBackend() const;
};

namespace orvelfs3 {

// Takes the mount options out of args into opts (which starts empty); what
// no row consumes stays in args. 0, or -1 with opts emptied again.
int parse_mount_opts(fuse_arg_vector *args, fuse_mount_options &opts);

inline uint32_t get_max_read(const fuse_mount_options &opts)
{
	return opts.max_read;
}

} // namespace orvelfs3
