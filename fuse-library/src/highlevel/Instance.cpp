// Creating, running and tearing down a high-level instance.
#include "Instance.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "../FatalError.h"
#include "../PageSize.h"
#include "../Session.h"
#include "ModuleRegistry.h"
#include "Paths.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3 {
namespace {

constexpr size_t kPathOpsSize = sizeof(fuse_path_operations);

// A pattern without a conversion stores value in the field, while one with a conversion such as %o
// stores the parsed text and leaves value unused.
#define CONFIG_ROW(pattern, field, value) {pattern, offsetof(fuse_fs_config, field), value}

// Every row that matches an option applies, so "umask=022" sets mode_override through "umask=" and
// stores octal 022 (18 in decimal) through "umask=%o". The KEEP rows leave the debug options in
// the argument vector, so the session's parser sees them too.
const fuse_opt_template kOptions[] = {
	FUSE_OPT_KEY("debug", FUSE_OPT_KEY_KEEP),
	FUSE_OPT_KEY("-d", FUSE_OPT_KEY_KEEP),
	CONFIG_ROW("debug", debug, 1),
	CONFIG_ROW("-d", debug, 1),
	CONFIG_ROW("kernel_cache", kernel_cache, 1),
	CONFIG_ROW("auto_cache", auto_cache, 1),
	CONFIG_ROW("noauto_cache", auto_cache, 0),
	CONFIG_ROW("no_rofd_flush", no_rofd_flush, 1),
	CONFIG_ROW("umask=", mode_override, 1),
	CONFIG_ROW("umask=%o", umask, 0),
	CONFIG_ROW("fmask=", mode_override, 1),
	CONFIG_ROW("fmask=%o", fmask, 0),
	CONFIG_ROW("dmask=", mode_override, 1),
	CONFIG_ROW("dmask=%o", dmask, 0),
	CONFIG_ROW("uid=", uid_override, 1),
	CONFIG_ROW("uid=%d", uid, 0),
	CONFIG_ROW("gid=", gid_override, 1),
	CONFIG_ROW("gid=%d", gid, 0),
	CONFIG_ROW("entry_timeout=%lf", entry_timeout, 0),
	CONFIG_ROW("attr_timeout=%lf", attr_timeout, 0),
	CONFIG_ROW("ac_attr_timeout=%lf", ac_attr_timeout, 0),
	CONFIG_ROW("ac_attr_timeout=", ac_attr_timeout_given, 1),
	CONFIG_ROW("negative_timeout=%lf", negative_timeout, 0),
	CONFIG_ROW("noforget", remember, -1),
	CONFIG_ROW("remember=%u", remember, 0),
	CONFIG_ROW("modules=%s", modules, 0),
	CONFIG_ROW("parallel_direct_write=%d", parallel_direct_write, 0),
	FUSE_OPT_END,
};

const fuse_opt_template kHelpOptions[] = {
	CONFIG_ROW("-h", help_requested, 1),
	CONFIG_ROW("--help", help_requested, 1),
	FUSE_OPT_END,
};

// Keeps every option no row knows, for the session's own parser.
int keepUnknown(void *, const char *, int, fuse_arg_vector *)
{
	return 1;
}

void printOption(const char *option, const char *text)
{
	std::printf("    -o %-20s%s\n", option, text);
}

void printModuleHelp(const char *name, fuse_module_factory_t factory)
{
	char empty[] = "";
	char help[] = "-h";
	char *argv[] = {empty, help, nullptr};
	// The 0 marks argv as not allocated, so fuse_opt_free_args frees only a copy that option
	// parsing may have made, not these stack arrays.
	fuse_arg_vector args{2, argv, 0};
	std::printf("\nOptions for %s module:\n", name);
	fuse_fs *none[] = {nullptr};
	// the factory prints its options and refuses to build a layer
	fuse_fs *made = factory(&args, none);
	std::free(made);
	fuse_opt_free_args(&args);
}

// Does nothing, yet has to exist: a caught signal makes a blocking system call return EINTR, which
// an ignored signal would not.
void emptyHandler(int) {}

// cleanup_lock is dropped around fuse_clean_cache, so fuse_stop_cleanup_thread can set the flag
// while the cache is being cleaned. wait_for tests the flag under the lock before it sleeps, so a
// stop set during cleaning ends the thread at once instead of after the delay.
void *cleanupMain(void *arg)
{
	auto *f = static_cast<fuse_instance *>(arg);
	std::unique_lock guard(f->cleanup_lock);
	while (!f->cleanup_stop) {
		guard.unlock();
		const int delay = fuse_clean_cache(f);
		guard.lock();
		f->cleanup_wake.wait_for(guard, std::chrono::seconds(delay), [&] { return f->cleanup_stop; });
	}
	return nullptr;
}

// Frees a half-made or finished instance: everything but the session's
// handlers, which the caller already ran.
void freeInstance(fuse_instance *f)
{
	// Members may still be null, which lets the later failing steps of _fuse_new_31 call this: a
	// missing session is skipped and free ignores null. fuse_destroy clears the session pointer
	// beforehand so that the session is not destroyed twice.
	f->nodes.reset();
	if (f->session)
		fuse_session_destroy(f->session);
	for (fuse_module_entry *m : f->modules)
		fuse_put_module(m);
	for (fuse_fs *layer : f->lower_layers)
		std::free(layer);
	std::free(f->fs);
	std::free(f->config.modules);
	delete f;
}

// Pushes the modules of the "modules=" list, bottom first.
bool pushModules(fuse_instance *f, fuse_arg_vector *args)
{
	if (!f->config.modules)
		return true;
	std::string list(f->config.modules);
	size_t start = 0;
	// For "a:b" the first turn takes "a" from 0 to 1, the second takes "b" from 2 to 3, and start
	// is then 4, past the size of 3. Empty names, as in "a::b", are skipped.
	while (start <= list.size()) {
		size_t end = list.find(':', start);
		if (end == std::string::npos)
			end = list.size();
		const std::string name = list.substr(start, end - start);
		start = end + 1;
		if (name.empty())
			continue;
		fuse_module_entry *m = fuse_get_module(name.c_str());
		if (!m)
			return false;
		fuse_fs *next[] = {f->fs, nullptr};
		fuse_fs *layer = moduleFactory(m)(args, next);
		if (!layer) {
			fuse_put_module(m);
			return false;
		}
		layer->darwin = f->fs->darwin;
		// Recorded only once the layer exists, so after a later failure freeInstance gives back
		// just the modules and layers that were pushed. The old top goes into lower_layers before
		// fs is replaced, or nothing would free it.
		f->modules.push_back(m);
		f->lower_layers.push_back(f->fs);
		f->fs = layer;
	}
	return true;
}

} // namespace

// Clears the context first, so nothing from the thread's earlier request remains. Without a
// request the ids and the request pointer stay zero, and user_data is left for the caller to set.
void fillContext(fuse_instance *f, fuse_req_t req)
{
	fuse_call_context &c = callContext();
	std::memset(&c, 0, sizeof(c));
	c.instance = f;
	if (req) {
		const fuse_request_context *ctx = fuse_req_ctx(req);
		c.uid = ctx->uid;
		c.gid = ctx->gid;
		c.pid = ctx->pid;
		c.umask = ctx->umask;
		c.request = req;
	}
}

// INIT: lets the file system see and change the connection and the settings.
void libInit(void *userdata, fuse_conn_caps *conn)
{
	auto *f = static_cast<fuse_instance *>(userdata);
	fillContext(f, nullptr);
	callContext().user_data = f->fs->user_data;
	fuse_set_feature_flag(conn, 1ULL << 4);
	// Runs before the settings are read below, because the layers may change config here. The node
	// table was built with the values from creation and has to be told the new ones.
	fuse_fs_init(f->fs, conn, &f->config);
	{
		std::lock_guard guard(f->lock);
		f->nodes->setSettings(f->config.remember, f->config.debug);
	}
	f->fs->debug = f->config.debug;
	setInterruptSupport(f, conn);
	// The session marked itself initialised before calling us; storing the
	// mark again publishes what init changed in the connection record to
	// the workers, which read the mark before the record.
	f->session->got_init.store(1);
}

void setInterruptSupport(fuse_instance *f, fuse_conn_caps *conn)
{
	if (!f->config.interruptible) {
		conn->no_interrupt = 1;
		return;
	}
	struct sigaction old{};
	if (sigaction(f->config.interrupt_signal, nullptr, &old) == -1) {
		perror("fuse: cannot get old signal handler");
		fuse_log(FUSE_LOG_ERR, "fuse: failed to init interrupt signal\n");
		return;
	}
	// A handler that the program installed itself stays in place, and with
	// interrupt_handler_installed left at 0 fuse_destroy does not reset it.
	if (old.sa_handler != SIG_DFL)
		return;
	struct sigaction sa{};
	sa.sa_handler = emptyHandler;
	sigemptyset(&sa.sa_mask);
	if (sigaction(f->config.interrupt_signal, &sa, nullptr) == -1) {
		perror("fuse: cannot set interrupt signal handler");
		fuse_log(FUSE_LOG_ERR, "fuse: failed to init interrupt signal\n");
		return;
	}
	f->interrupt_handler_installed = 1;
}

void libDestroy(void *userdata)
{
	auto *f = static_cast<fuse_instance *>(userdata);
	// Both the session's teardown and fuse_destroy can get here; the flag lets the layers' destroy
	// chain run only once.
	if (f->fs_destroyed)
		return;
	f->fs_destroyed = true;
	fillContext(f, nullptr);
	callContext().user_data = f->fs->user_data;
	fuse_fs_destroy(f->fs);
}

} // namespace orvelfs3

using namespace orvelfs3;

extern "C" {

struct fuse_instance *_fuse_new_31(struct fuse_arg_vector *args, const struct fuse_path_operations *op,
				   size_t op_size, const struct fuse_version_record *version, void *user_data)
{
	auto *f = new (std::nothrow) fuse_instance;
	if (!f) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate fuse object\n");
		return nullptr;
	}
	f->config.entry_timeout = 1.0;
	f->config.attr_timeout = 1.0;
	f->config.interrupt_signal = SIGUSR1;
	if (fuse_opt_parse(args, &f->config, kOptions, keepUnknown) == -1) {
		std::free(f->config.modules);
		delete f;
		return nullptr;
	}
	registerBuiltinModules();

	// A larger table comes from a program built with more operations than this library knows, and
	// the entries past the known ones are ignored. A smaller size is passed on as it is.
	if (op_size > kPathOpsSize) {
		fuse_log(FUSE_LOG_ERR, "fuse: warning: library too old, some operations may not not work\n");
		op_size = kPathOpsSize;
	}
	f->fs = fuse_fs_new(op, op_size, user_data);
	if (!f->fs) {
		freeInstance(f);
		return nullptr;
	}
	const fuse_version_record zero{};
	const fuse_version_record &v = version ? *version : zero;
	const bool darwin = (v.darwin_flags & FUSE_DARWIN_FLAG_EXTENSIONS) != 0;
	f->fs->darwin = darwin ? 1 : 0;
	f->page_size = static_cast<int>(pageSize());

	fuse_node_operations table = highLevelOperations(darwin);
	// No module has been pushed yet, so fs is still the caller's own layer and the test looks at
	// its operations. Without a lock operation the session gets no getlk or setlk handler.
	if (!f->fs->op.lock) {
		table.getlk = nullptr;
		table.setlk = nullptr;
	}
	// The factories get the arguments before the session does, so they see the options that
	// keepUnknown left there.
	if (!pushModules(f, args)) {
		freeInstance(f);
		return nullptr;
	}
	// Has to wait until parsing is over, since attr_timeout can stand anywhere among the options:
	// with only attr_timeout=5 given, both timeouts become 5.
	if (!f->config.ac_attr_timeout_given)
		f->config.ac_attr_timeout = f->config.attr_timeout;

	f->session = fuse_session_new_versioned(args, &table, sizeof(table), &v, f);
	if (!f->session) {
		freeInstance(f);
		return nullptr;
	}
	if (f->config.debug)
		fuse_log(FUSE_LOG_DEBUG, "nullpath_ok: %i\n", f->config.nullpath_ok);
	f->fs->debug = f->config.debug;

	try {
		f->nodes = std::make_unique<NodeTable>(f->config.remember, f->config.debug != 0,
						       static_cast<size_t>(f->page_size));
	} catch (const std::bad_alloc &) {
		fuse_log(FUSE_LOG_ERR, "fuse: memory allocation failed\n");
		freeInstance(f);
		return nullptr;
	}
	if (!f->nodes->createRoot()) {
		fuse_log(FUSE_LOG_ERR, "fuse: memory allocation failed\n");
		freeInstance(f);
		return nullptr;
	}
	return f;
}

struct fuse_instance *fuse_new_31(struct fuse_arg_vector *args, const struct fuse_path_operations *op,
				  size_t op_size, void *user_data)
{
	const fuse_version_record zero{};
	return _fuse_new_31(args, op, op_size, &zero, user_data);
}

// Takes -h and --help out of the arguments, prints the help and returns null, the same result as a
// failed creation. Without them it hands everything on to _fuse_new_31.
struct fuse_instance *_fuse_new_30(struct fuse_arg_vector *args, const struct fuse_path_operations *op,
				   size_t op_size, const struct fuse_version_record *version, void *user_data)
{
	fuse_fs_config scratch{};
	if (fuse_opt_parse(args, &scratch, kHelpOptions, keepUnknown) == -1)
		return nullptr;
	if (scratch.help_requested) {
		fuse_lib_help(args);
		return nullptr;
	}
	return _fuse_new_31(args, op, op_size, version, user_data);
}

struct fuse_instance *fuse_new_30(struct fuse_arg_vector *args, const struct fuse_path_operations *op,
				  size_t op_size, void *user_data)
{
	const fuse_version_record zero{};
	return _fuse_new_30(args, op, op_size, &zero, user_data);
}

void fuse_destroy(struct fuse_instance *f)
{
	if (!f)
		return;
	// The cleanup thread uses the node table, so it is joined before anything is taken apart.
	fuse_stop_cleanup_thread(f);
	if (f->config.interruptible && f->interrupt_handler_installed)
		signal(f->config.interrupt_signal, SIG_DFL);
	fillContext(f, nullptr);
	// files hidden because they were open when unlinked go now
	std::vector<std::string> hidden;
	{
		// Only the paths are collected under the lock. The unlinks wait until it is released,
		// because they run the file system's code.
		std::lock_guard guard(f->lock);
		f->nodes->forEach([&](fuse_node *node) {
			if (!node->hidden)
				return;
			HeldPath path;
			if (tryGetPath(f, node->nodeid, nullptr, false, false, path) == 0)
				hidden.push_back(path.text);
		});
	}
	for (const std::string &path : hidden)
		fuse_fs_unlink(f->fs, path.c_str());
	// the session's destroy runs the file system's, so its modules are still
	// loaded then
	fuse_lowlevel_session *se = f->session;
	f->session = nullptr;
	fuse_session_destroy(se);
	// an instance that never served still ends its layers, which release
	// what their factories made
	libDestroy(f);
	{
		std::lock_guard guard(f->lock);
		f->nodes->clear();
		if (!f->nodes->slabsEmpty())
			fatalError("node slabs in use after every node was freed");
	}
	freeInstance(f);
}

int fuse_loop(struct fuse_instance *f)
{
	if (!f)
		return -1;
	// remember is 0 by default and -1 with noforget. In both cases there is no timed cleaning to
	// do, so the session's own loop is enough.
	if (f->config.remember <= 0)
		return fuse_session_loop(f->session);
	fuse_lowlevel_session *se = f->session;
	if (fuse_session_exited(se)) {
		fuse_session_reset(se);
		return 0;
	}
	fuse_data_buf buf{};
	int res = 0;
	time_t next = nodeClock().tv_sec;
	while (!fuse_session_exited(se)) {
		const time_t now = nodeClock().tv_sec;
		// With next at 105 and now at 100 the poll waits 5000 ms. Once next is reached it waits 0,
		// so cleaning happens at the first poll that finds nothing to read.
		const int timeout = next > now ? static_cast<int>(next - now) * 1000 : 0;
		pollfd fds[2] = {{se->fd, POLLIN, 0}, {se->wake_fd, POLLIN, 0}};
		const int n = poll(fds, se->wake_fd == -1 ? 1 : 2, timeout);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			res = -errno;
			break;
		}
		if (n == 0) {
			next = nodeClock().tv_sec + fuse_clean_cache(f);
			continue;
		}
		// An exit request may be what ended the poll, and a receive could then block.
		if (fuse_session_exited(se))
			break;
		res = fuse_session_receive_buf_internal(se, &buf, nullptr);
		if (res == -EINTR)
			continue;
		if (res <= 0)
			break;
		fuse_session_process_buf_internal(se, &buf, nullptr);
	}
	fuse_buf_free(&buf);
	fuse_session_reset(se);
	return res < 0 ? -1 : 0;
}

int fuse_start_cleanup_thread(struct fuse_instance *f)
{
	if (f->config.remember <= 0)
		return 0;
	{
		std::lock_guard guard(f->cleanup_lock);
		if (f->cleanup_running)
			return 0;
		// An earlier stop left this true. It is cleared before the thread starts, or the new
		// thread would end at once.
		f->cleanup_stop = false;
	}
	const int res = fuse_start_thread(&f->cleanup_thread, cleanupMain, f);
	if (res == 0) {
		std::lock_guard guard(f->cleanup_lock);
		f->cleanup_running = true;
	}
	return res;
}

void fuse_stop_cleanup_thread(struct fuse_instance *f)
{
	{
		std::lock_guard guard(f->cleanup_lock);
		if (!f->cleanup_running)
			return;
		f->cleanup_stop = true;
		f->cleanup_running = false;
	}
	// The join happens without cleanup_lock, which the thread needs in order to leave its wait.
	f->cleanup_wake.notify_all();
	pthread_join(f->cleanup_thread, nullptr);
}

// The cleanup thread lives only as long as the loop. With remember at 0 or below no thread is
// started, and the stop finds nothing to join.
int fuse_loop_mt_312(struct fuse_instance *f, struct fuse_loop_settings *settings)
{
	if (!f)
		return -1;
	if (fuse_start_cleanup_thread(f) != 0)
		return -1;
	const int res = fuse_session_loop_mt_312(f->session, settings);
	fuse_stop_cleanup_thread(f);
	return res;
}

int fuse_loop_mt_32(struct fuse_instance *f, struct fuse_loop_settings_32 *old_settings)
{
	std::unique_ptr<fuse_loop_settings, decltype(&fuse_loop_cfg_destroy)> settings(fuse_loop_cfg_create(),
										      &fuse_loop_cfg_destroy);
	if (!settings)
		return ENOMEM;
	if (old_settings)
		fuse_loop_cfg_convert(settings.get(), old_settings);
	return fuse_loop_mt_312(f, settings.get());
}

int fuse_loop_mt_31(struct fuse_instance *f, int clone_fd)
{
	std::unique_ptr<fuse_loop_settings, decltype(&fuse_loop_cfg_destroy)> settings(fuse_loop_cfg_create(),
										      &fuse_loop_cfg_destroy);
	if (!settings)
		return ENOMEM;
	fuse_loop_cfg_set_clone_fd(settings.get(), static_cast<unsigned>(clone_fd));
	return fuse_loop_mt_312(f, settings.get());
}

void fuse_exit(struct fuse_instance *f)
{
	fuse_session_exit(f->session);
}

struct fuse_lowlevel_session *fuse_get_session(struct fuse_instance *f)
{
	return f->session;
}

int fuse_getgroups(int size, gid_t list[])
{
	// Outside a request, as during init or destroy, fillContext left this null and there is no
	// caller to ask about.
	fuse_req_t req = callContext().request;
	if (!req)
		return -EINVAL;
	return fuse_req_getgroups(req, size, list);
}

int fuse_interrupted(void)
{
	fuse_req_t req = callContext().request;
	return req ? fuse_req_interrupted(req) : 0;
}

int fuse_notify_poll(struct fuse_poll_handle *ph)
{
	return fuse_lowlevel_notify_poll(ph);
}

// Returns the seconds until the next cleaning is due, which cleanupMain and fuse_loop use as their
// delay. It takes the instance's lock, so a caller must not hold it.
int fuse_clean_cache(struct fuse_instance *f)
{
	std::lock_guard guard(f->lock);
	return f->nodes->cleanCache(nodeClock());
}

int fuse_invalidate_path(struct fuse_instance *f, const char *path)
{
	uint64_t nodeid;
	try {
		const std::string copy(path);
		std::lock_guard guard(f->lock);
		const fuse_node *node = f->nodes->root();
		size_t start = 0;
		// Walks the path part by part and skips empty parts, so "/a//b" looks up "a" under the
		// root and then "b" under "a", while "/" stays at the root. A part without a known node
		// ends the walk with null.
		while (node && start < copy.size()) {
			size_t end = copy.find('/', start);
			if (end == std::string::npos)
				end = copy.size();
			if (end > start)
				node = f->nodes->child(node->nodeid, std::string_view(copy).substr(start, end - start));
			start = end + 1;
		}
		if (!node)
			return -ENOENT;
		nodeid = node->nodeid;
	} catch (const std::bad_alloc &) {
		return -ENOMEM;
	}
	return fuse_lowlevel_notify_inval_inode(f->session, nodeid, 0, 0);
}

void fuse_lib_help(struct fuse_arg_vector *args)
{
	printOption("kernel_cache", "cache files in kernel");
	printOption("[no]auto_cache", "enable caching based on modification times (off)");
	printOption("no_rofd_flush", "disable flushing of read-only fd on close (off)");
	printOption("umask=M", "set file permissions (octal)");
	printOption("fmask=M", "set file permissions (octal)");
	printOption("dmask=M", "set dir  permissions (octal)");
	printOption("uid=N", "set file owner");
	printOption("gid=N", "set file group");
	printOption("entry_timeout=T", "cache timeout for names (1.0s)");
	printOption("negative_timeout=T", "cache timeout for deleted names (0.0s)");
	printOption("attr_timeout=T", "cache timeout for attributes (1.0s)");
	printOption("ac_attr_timeout=T", "auto cache timeout for attributes (attr_timeout)");
	printOption("noforget", "never forget cached inodes");
	printOption("remember=T", "remember cached inodes for T seconds (0s)");
	printOption("modules=M1[:M2...]", "names of modules to push onto filesystem stack");
	fuse_lowlevel_help();
	for (size_t i = 0; i < kBuiltinModuleCount; i++)
		printModuleHelp(kBuiltinModules[i].name, kBuiltinModules[i].factory);

	fuse_fs_config scratch{};
	// This second parse looks for modules=, so that the modules named there print their options
	// after the built-in ones. Without arguments the help ends here.
	if (!args || fuse_opt_parse(args, &scratch, kOptions, keepUnknown) == -1)
		return;
	if (scratch.modules) {
		std::string list(scratch.modules);
		size_t start = 0;
		while (start < list.size()) {
			size_t end = list.find(':', start);
			if (end == std::string::npos)
				end = list.size();
			const std::string name = list.substr(start, end - start);
			start = end + 1;
			if (name.empty())
				continue;
			if (fuse_module_entry *m = fuse_get_module(name.c_str()))
				printModuleHelp(name.c_str(), moduleFactory(m));
		}
	}
	std::free(scratch.modules);
}

} // extern "C"
