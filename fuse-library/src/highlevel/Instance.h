// The high-level instance: a low-level session whose handlers turn node ids
// into paths and call the file system's path operations.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "../ListLink.h"
#include "FsLayer.h"
#include "NodeTable.h"

namespace orvelfs3 {
struct DirHandle;
} // namespace orvelfs3

struct fuse_instance {
	fuse_lowlevel_session *session = nullptr;
	// Guards the node table, every node, the path waiters and the interrupt
	// records; never held while the file system runs.
	std::mutex lock;
	std::unique_ptr<orvelfs3::NodeTable> nodes;
	uint32_t hidden_counter = 0;
	fuse_fs_config config{};
	int interrupt_handler_installed = 0;
	bool fs_destroyed = false; // the layers' destroy chain ran
	fuse_fs *fs = nullptr; // top of the layer stack
	std::vector<fuse_fs *> lower_layers; // the layers below fs, which fuse_destroy frees
	orvelfs3::ListLink path_waiters;
	int page_size = 0;
	pthread_t cleanup_thread{};
	bool cleanup_running = false;
	bool cleanup_stop = false;
	std::mutex cleanup_lock;
	std::condition_variable cleanup_wake;
	// Open directories by the number the peer holds; under lock.
	std::unordered_map<uint64_t, std::shared_ptr<orvelfs3::DirHandle>> dir_handles;
	uint64_t last_dir_handle = 0;
	// The module uses this instance took, given back at fuse_destroy.
	std::vector<fuse_module_entry *> modules;
};

namespace orvelfs3 {

// Fills the calling thread's context for one request of f.
void fillContext(fuse_instance *f, fuse_req_t req);

// INIT and DESTROY of the instance's session.
void libInit(void *userdata, fuse_conn_caps *conn);
void libDestroy(void *userdata);
// With interruptible: the interrupt signal's handler; else interrupts off.
void setInterruptSupport(fuse_instance *f, fuse_conn_caps *conn);

// The instance's node operations handed to its session, in both forms.
fuse_node_operations highLevelOperations(bool darwin);

} // namespace orvelfs3
