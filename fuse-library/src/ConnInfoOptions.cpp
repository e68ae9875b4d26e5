// Connection options a low-level file system can take from its command line
// and apply to the connection in its init.
#include <cstddef>
#include <cstdlib>

#include "orvelfs3/fuse_common.h"
#include "orvelfs3/fuse_opt.h"

// Filled by fuse_parse_conn_info_opts and read by fuse_apply_conn_info_opts. It starts zeroed, so
// a field left at 0 means its option was not given.
struct fuse_conn_info_settings {
	int32_t max_write;
	int32_t max_readahead;
	int32_t max_background;
	int32_t congestion_threshold;
	int32_t time_gran;
	// The set_ fields record that a number was given, which tells an explicit max_write=0 from no
	// option at all.
	int32_t set_max_write;
	int32_t set_max_readahead;
	int32_t set_max_background;
	int32_t set_congestion_threshold;
	int32_t set_time_gran;
	int32_t proto_minor;
	int32_t async_read;
	// Acts as the negative of async_read: when both are given, the capability is withdrawn.
	int32_t sync_read;
	int32_t atomic_o_trunc;
	int32_t no_remote_posix_lock;
	int32_t no_remote_flock;
	int32_t splice_write;
	int32_t splice_move;
	int32_t splice_read;
	int32_t no_splice_write;
	int32_t no_splice_move;
	int32_t no_splice_read;
	int32_t auto_inval_data;
	int32_t no_auto_inval_data;
	// These two hold the readdirplus choice: "no" sets the first, "yes" clears the first and sets
	// the second, "auto" clears both.
	int32_t no_readdirplus;
	int32_t no_readdirplus_auto;
	int32_t async_dio;
	int32_t no_async_dio;
	int32_t writeback_cache;
	int32_t no_writeback_cache;
};

namespace {

#define CONN_OPT(pattern, field, value) {pattern, offsetof(fuse_conn_info_settings, field), value}

// Numeric options appear twice, once to store the value and once to mark its presence:
// "max_write=4096" puts 4096 in max_write and 1 in set_max_write. Both entries of a pair are
// needed, since a value without its mark is not applied. no_remote_lock is likewise listed twice,
// to switch off both kinds of lock.
const fuse_opt_template kConnInfoTable[] = {
	CONN_OPT("max_write=%u", max_write, 0),
	CONN_OPT("max_write=", set_max_write, 1),
	CONN_OPT("max_readahead=%u", max_readahead, 0),
	CONN_OPT("max_readahead=", set_max_readahead, 1),
	CONN_OPT("max_background=%u", max_background, 0),
	CONN_OPT("max_background=", set_max_background, 1),
	CONN_OPT("congestion_threshold=%u", congestion_threshold, 0),
	CONN_OPT("congestion_threshold=", set_congestion_threshold, 1),
	CONN_OPT("sync_read", sync_read, 1),
	CONN_OPT("async_read", async_read, 1),
	CONN_OPT("atomic_o_trunc", atomic_o_trunc, 1),
	CONN_OPT("no_remote_lock", no_remote_posix_lock, 1),
	CONN_OPT("no_remote_lock", no_remote_flock, 1),
	CONN_OPT("no_remote_flock", no_remote_flock, 1),
	CONN_OPT("no_remote_posix_lock", no_remote_posix_lock, 1),
	CONN_OPT("splice_write", splice_write, 1),
	CONN_OPT("no_splice_write", no_splice_write, 1),
	CONN_OPT("splice_move", splice_move, 1),
	CONN_OPT("no_splice_move", no_splice_move, 1),
	CONN_OPT("splice_read", splice_read, 1),
	CONN_OPT("no_splice_read", no_splice_read, 1),
	CONN_OPT("auto_inval_data", auto_inval_data, 1),
	CONN_OPT("no_auto_inval_data", no_auto_inval_data, 1),
	CONN_OPT("readdirplus=no", no_readdirplus, 1),
	CONN_OPT("readdirplus=yes", no_readdirplus, 0),
	CONN_OPT("readdirplus=yes", no_readdirplus_auto, 1),
	CONN_OPT("readdirplus=auto", no_readdirplus, 0),
	CONN_OPT("readdirplus=auto", no_readdirplus_auto, 0),
	CONN_OPT("async_dio", async_dio, 1),
	CONN_OPT("no_async_dio", no_async_dio, 1),
	CONN_OPT("writeback_cache", writeback_cache, 1),
	CONN_OPT("no_writeback_cache", no_writeback_cache, 1),
	CONN_OPT("time_gran=%u", time_gran, 0),
	CONN_OPT("time_gran=", set_time_gran, 1),
	FUSE_OPT_END,
};

// The positive option sets the capability, the negative one (applied
// second, so it wins) withdraws it.
void applyPair(fuse_conn_caps *conn, int32_t set, int32_t unset, uint64_t flag)
{
	// With neither option given, the capability keeps whatever state the connection already has.
	if (set)
		fuse_set_feature_flag(conn, flag);
	if (unset)
		fuse_unset_feature_flag(conn, flag);
}

} // namespace

extern "C" {

// Returns a calloc'ed record that the caller owns and releases with free(), or null when memory is
// short or parsing fails.
struct fuse_conn_info_settings *fuse_parse_conn_info_opts(struct fuse_arg_vector *args)
{
	auto *opts = static_cast<fuse_conn_info_settings *>(std::calloc(1, sizeof(fuse_conn_info_settings)));
	if (!opts) {
		fuse_log(FUSE_LOG_ERR, "calloc failed\n");
		return nullptr;
	}
	// With no callback, arguments the table does not match stay in args for a later parser.
	if (fuse_opt_parse(args, opts, kConnInfoTable, nullptr) == -1) {
		std::free(opts);
		return nullptr;
	}
	return opts;
}

// Must run after the connection's defaults are in place, because it changes only what the command
// line mentioned and leaves the rest as found.
void fuse_apply_conn_info_opts(struct fuse_conn_info_settings *opts, struct fuse_conn_caps *conn)
{
	// The number was parsed as unsigned into a signed field, and the cast restores it: 4294967295
	// is held as -1 and comes out as 4294967295 again.
	if (opts->set_max_write)
		conn->max_write = static_cast<uint32_t>(opts->max_write);
	if (opts->set_max_background)
		conn->max_background = static_cast<uint32_t>(opts->max_background);
	if (opts->set_congestion_threshold)
		conn->congestion_threshold = static_cast<uint32_t>(opts->congestion_threshold);
	if (opts->set_time_gran)
		conn->time_gran = static_cast<uint32_t>(opts->time_gran);
	if (opts->set_max_readahead)
		conn->max_readahead = static_cast<uint32_t>(opts->max_readahead);

	applyPair(conn, opts->splice_read, opts->no_splice_read, CAP_SPLICE_READ);
	applyPair(conn, opts->splice_write, opts->no_splice_write, CAP_SPLICE_WRITE);
	applyPair(conn, opts->splice_move, opts->no_splice_move, CAP_SPLICE_MOVE);
	applyPair(conn, opts->auto_inval_data, opts->no_auto_inval_data, CAP_AUTO_INVAL_DATA);
	// These options can only withdraw. "yes" drops just the automatic mode, and "auto" drops
	// nothing, so neither of them turns on a capability that is not already wanted.
	if (opts->no_readdirplus)
		fuse_unset_feature_flag(conn, CAP_READDIRPLUS);
	if (opts->no_readdirplus_auto)
		fuse_unset_feature_flag(conn, CAP_READDIRPLUS_AUTO);
	applyPair(conn, opts->async_dio, opts->no_async_dio, CAP_ASYNC_DIO);
	applyPair(conn, opts->writeback_cache, opts->no_writeback_cache, CAP_WRITEBACK_CACHE);
	applyPair(conn, opts->async_read, opts->sync_read, CAP_ASYNC_READ);
	// The lock options have no positive form; no_remote_lock reaches both tests, through its two
	// table entries.
	if (opts->no_remote_posix_lock)
		fuse_unset_feature_flag(conn, CAP_POSIX_LOCKS);
	if (opts->no_remote_flock)
		fuse_unset_feature_flag(conn, CAP_FLOCK_LOCKS);
}

} // extern "C"
