// The command line, the connection options and the small helpers around
// them.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "Session.h"
#include "SessionPeer.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3::test {
namespace {

using Strings = std::vector<std::string>;

// An argument vector over owned strings, freed after the parse.
class Args {
public:
	// Takes the strings over before pointing at them. argv_ holds addresses inside strings_, so
	// neither vector may be changed while args_ is in use.
	explicit Args(Strings strings) : strings_(std::move(strings))
	{
		for (std::string &s : strings_)
			argv_.push_back(s.data());
		// The closing null is not counted in argc, which comes from strings_. It is pushed before
		// argv_.data() is taken, because growth could move the array.
		argv_.push_back(nullptr);
		args_ = FUSE_ARGS_INIT(static_cast<int32_t>(strings_.size()), argv_.data());
	}
	// Releases only a vector the parser allocated in place of argv_; the original strings belong
	// to strings_.
	~Args() { fuse_opt_free_args(&args_); }

	fuse_arg_vector *get() { return &args_; }
	// Reads args_ and not strings_, because parsing can replace both the argument array and its
	// count.
	Strings left() const
	{
		Strings out;
		for (int i = 0; i < args_.argc; i++)
			out.emplace_back(args_.argv[i]);
		return out;
	}

private:
	Strings strings_;
	std::vector<char *> argv_;
	fuse_arg_vector args_;
};

// Resolves symbolic links, and gives an empty string when the path cannot be resolved. realpath
// allocates its result when given a null buffer, hence the free.
std::string realPath(const char *path)
{
	char *real = realpath(path, nullptr);
	std::string out = real ? real : "";
	std::free(real);
	return out;
}

TEST(CommandLine, TakesItsOptionsAndTheMountPointAndLeavesTheRest)
{
	struct Case {
		Strings input;
		Strings left;
		std::string mountpoint;
		fuse_cmdline_settings expected; // mountpoint ignored
	};
	// The expected mount point is resolved too, since /tmp is itself a symbolic link on some
	// systems, such as macOS.
	const std::string tmp = realPath("/tmp");
	// The settings are positional: the closing 1, 5, 3 of the clone_fd row are clone_fd,
	// max_idle_threads and max_threads, while UINT_MAX and 10 are the defaults of the last two.
	// The subtype comes from the last part of the program name, so /usr/local/bin/myfs gives myfs,
	// but dir/ gives a bare slash.
	const Case cases[] = {
		// debug implies the foreground and stays for the session's parser
		{{"fs", "-d", "/tmp/"}, {"fs", "-d", "-osubtype=fs"}, tmp, {0, 1, 1, 0, nullptr, 0, 0, 0, UINT_MAX, 10}},
		{{"fs", "-odebug", "/tmp"}, {"fs", "-o", "debug", "-osubtype=fs"}, tmp, {0, 1, 1, 0, nullptr, 0, 0, 0, UINT_MAX, 10}},
		{{"/usr/local/bin/myfs", "-f", "-s", "-o", "clone_fd,max_threads=3,max_idle_threads=5", "no/such/dir"},
		 {"/usr/local/bin/myfs", "-osubtype=myfs"},
		 "no/such/dir",
		 {1, 1, 0, 0, nullptr, 0, 0, 1, 5, 3}},
		// a descriptor mount point stays as written; fsname= stops the subtype
		{{"fs", "-ofsname=x,ro", "/dev/fd/5"}, {"fs", "-o", "fsname=x,ro"}, "/dev/fd/5", {0, 0, 0, 1, nullptr, 0, 0, 0, UINT_MAX, 10}},
		{{"fs", "-osubtype=y"}, {"fs", "-o", "subtype=y"}, "", {0, 0, 0, 1, nullptr, 0, 0, 0, UINT_MAX, 10}},
		{{"fs", "-h", "--version"}, {"fs", "-osubtype=fs"}, "", {0, 0, 0, 0, nullptr, 1, 1, 0, UINT_MAX, 10}},
		{{"fs", "--help", "-V"}, {"fs", "-osubtype=fs"}, "", {0, 0, 0, 0, nullptr, 1, 1, 0, UINT_MAX, 10}},
		{{"dir/"}, {"dir/", "-osubtype=/"}, "", {0, 0, 0, 0, nullptr, 0, 0, 0, UINT_MAX, 10}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.input));
		Args args(c.input);
		fuse_cmdline_settings opts;
		ASSERT_EQ(fuse_parse_cmdline_312(args.get(), &opts), 0);
		EXPECT_EQ(args.left(), c.left);
		// Rows without a mount point expect a null pointer, which is compared as an empty string.
		EXPECT_EQ(opts.mountpoint ? std::string(opts.mountpoint) : "", c.mountpoint);
		// The mount point is handed to the caller to free; a null one is harmless here.
		std::free(opts.mountpoint);
		const fuse_cmdline_settings &e = c.expected;
		EXPECT_EQ(opts.single_thread, e.single_thread);
		EXPECT_EQ(opts.foreground, e.foreground);
		EXPECT_EQ(opts.debug, e.debug);
		EXPECT_EQ(opts.subtype_given, e.subtype_given);
		EXPECT_EQ(opts.print_version, e.print_version);
		EXPECT_EQ(opts.print_help, e.print_help);
		EXPECT_EQ(opts.clone_fd, e.clone_fd);
		EXPECT_EQ(opts.max_idle_threads, e.max_idle_threads);
		EXPECT_EQ(opts.max_threads, e.max_threads);
	}
}

TEST(CommandLine, FailuresNameTheArgument)
{
	struct Case {
		Strings input;
		std::string message;
	};
	const Case cases[] = {
		{{"fs", "/tmp", "/var"}, "fuse: invalid argument `/var'\n"},
		{{"fs", "-omax_threads=abc", "/tmp"}, "fuse: invalid parameter in option `max_threads=abc'\n"},
		{{"fs", "-o"}, "fuse: missing argument after `-o'\n"},
	};
	for (const Case &c : cases) {
		LogCapture log;
		Args args(c.input);
		fuse_cmdline_settings opts;
		EXPECT_EQ(fuse_parse_cmdline_312(args.get(), &opts), -1);
		// Holds even in the first row, where /tmp was accepted before /var was refused, so a
		// failed parse leaves the caller nothing to free.
		EXPECT_EQ(opts.mountpoint, nullptr);
		// A failed parse also leaves the arguments as they were, including options already
		// matched.
		EXPECT_EQ(args.left(), c.input);
		EXPECT_EQ(log.lines(), c.message);
	}
}

// The older settings type has its own layout, so it needs its own entry point; the values ahead of
// the thread limit must still land in the right fields.
TEST(CommandLine, TheOlderFormGetsEverythingButMaxThreads)
{
	Args args({"fs", "-s", "-omax_idle_threads=2", "/tmp"});
	fuse_cmdline_settings_30 opts;
	ASSERT_EQ(fuse_parse_cmdline(args.get(), &opts), 0);
	EXPECT_EQ(opts.single_thread, 1);
	EXPECT_EQ(opts.max_idle_threads, 2u);
	EXPECT_EQ(std::string(opts.mountpoint), realPath("/tmp"));
	std::free(opts.mountpoint);
}

TEST(CommandLine, HelpAndVersions)
{
	testing::internal::CaptureStdout();
	fuse_cmdline_help();
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
		  "    -h   --help            print help\n"
		  "    -V   --version         print version\n"
		  "    -d   -o debug          enable debug output (implies -f)\n"
		  "    -f                     foreground operation\n"
		  "    -s                     disable multi-threaded operation\n"
		  "    -o clone_fd            use separate fuse device fd for each thread\n"
		  "                           (may improve performance)\n"
		  "    -o max_idle_threads    the maximum number of idle worker threads\n"
		  "                           allowed (default: -1)\n"
		  "    -o max_threads         the maximum number of worker threads\n"
		  "                           allowed (default: 10)\n"
		  "\n");
	// The number is major times 100 plus minor, 3 * 100 + 17; the patch level appears only in the
	// string.
	EXPECT_EQ(fuse_version(), 317);
	EXPECT_STREQ(fuse_pkgversion(), "3.17.4");
}

TEST(Strtol, WholeDecimalNumbersOnly)
{
	struct Case {
		const char *text;
		int result;
		int64_t value;
	};
	const Case cases[] = {
		{"12k", -EINVAL, 0}, {"", -EINVAL, 0}, {nullptr, -EINVAL, 0}, {"-5", 0, -5},
		{"1048576", 0, 1048576}, {"99999999999999999999", -ERANGE, 0},
	};
	for (const Case &c : cases) {
		// Starting from 0 lets the failing rows catch a partial result, such as 12 stored from
		// 12k.
		int64_t value = 0;
		// Streaming a null char pointer is not allowed, so the null row prints a substitute.
		EXPECT_EQ(liborvelfs_strtol(c.text, &value), c.result) << (c.text ? c.text : "(null)");
		EXPECT_EQ(value, c.value);
	}
}

// Parsing and applying are separate steps: the first takes known options out of the arguments, the
// second merges them into a connection that already has capabilities and values.
TEST(ConnInfoOptions, ParsedValuesAndCapabilitiesReachTheConnection)
{
	Args args({"fs", "-o", "max_write=65536,splice_read,no_splice_read,async_dio,readdirplus=no,time_gran=10,other"});
	fuse_conn_info_settings *opts = fuse_parse_conn_info_opts(args.get());
	ASSERT_NE(opts, nullptr);
	// Only the unknown option stays behind, still under its -o, for a later parser.
	EXPECT_EQ(args.left(), (Strings{"fs", "-o", "other"}));

	SessionPeer peer(fuse_node_operations{});
	fuse_conn_caps &conn = peer.session()->conn();
	conn.capable_ext = CAP_SPLICE_READ | CAP_ASYNC_DIO | CAP_READDIRPLUS | CAP_ASYNC_READ;
	// Starting from splice read, readdirplus and async read, the options drop the first two and
	// add async dio, which capable_ext offers. Async read is not mentioned by any option and so
	// survives.
	conn.want_ext = CAP_SPLICE_READ | CAP_READDIRPLUS | CAP_ASYNC_READ;
	conn.max_background = 7;
	fuse_apply_conn_info_opts(opts, &conn);
	// The parsed settings belong to the caller and are no longer needed once applied.
	std::free(opts);
	EXPECT_EQ(conn.max_write, 65536u);
	EXPECT_EQ(conn.time_gran, 10u);
	EXPECT_EQ(conn.max_background, 7u); // not given: untouched
	// the withdrawal wins over its positive option; readdirplus=no withdraws
	EXPECT_EQ(conn.want_ext, CAP_ASYNC_DIO | CAP_ASYNC_READ);

	LogCapture log;
	// An empty number is an error and not 0: the parse returns null and logs the option.
	Args bad({"fs", "-omax_write="});
	EXPECT_EQ(fuse_parse_conn_info_opts(bad.get()), nullptr);
	EXPECT_EQ(log.lines(), "fuse: invalid parameter in option `max_write='\n");
}

} // namespace
} // namespace orvelfs3::test
