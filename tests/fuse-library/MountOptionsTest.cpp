// The mount option table: flags, the mount program's option string and what
// stays for the caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MountOptions.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3::test {
namespace {

using Strings = std::vector<std::string>;

// Runs argument lists through parse_mount_opts and checks both things a caller gets back: the
// option fields and the arguments left over. parse() copies these into a Parsed, whose strings are
// its own, so the tests can compare them after the options and the argument vector are gone.
struct Parsed {
	int result;
	Strings left;
	int allow_other, allow_root, quiet;
	uint32_t max_read;
	std::string backend, program_opts;
	bool hasProgramOpts;
};

// Takes input by value because argv points straight into its strings, which must be writable and
// stay unmoved until the results are copied.
Parsed parse(Strings input)
{
	std::vector<char *> argv;
	for (std::string &s : input)
		argv.push_back(s.data());
	// The terminator is not part of argc, which comes from input.size().
	argv.push_back(nullptr);
	fuse_arg_vector args = FUSE_ARGS_INIT(static_cast<int32_t>(input.size()), argv.data());
	fuse_mount_options opts;
	Parsed out{};
	out.result = parse_mount_opts(&args, opts);
	// Read through args, not the local argv, as parsing may have changed the vector; the copy must
	// precede the free below.
	for (int i = 0; i < args.argc; i++)
		out.left.emplace_back(args.argv[i]);
	fuse_opt_free_args(&args);
	out.allow_other = opts.allow_other;
	out.allow_root = opts.allow_root;
	out.quiet = opts.quiet;
	out.max_read = get_max_read(opts);
	out.backend = opts.backend ? opts.backend : "";
	// Keeps a null option string apart from an empty one, which the copy below would merge.
	out.hasProgramOpts = opts.program_opts != nullptr;
	out.program_opts = opts.program_opts ? opts.program_opts : "";
	return out;
}

TEST(MountOptions, TableCases)
{
	struct Case {
		Strings input;
		std::string program_opts; // "-" for none
		Strings left;
	};
	const Case cases[] = {
		{{"fs", "-o", "volname=Data,nobrowse"}, "volname=Data,nobrowse", {"fs"}},
		{{"fs", "-o", "fsname=a\\,b"}, "fsname=a\\,b", {"fs"}},
		{{"fs", "-odev"}, "dev,dev", {"fs"}},
		{{"fs", "-o", "subtype=x,automounted,ping_diskarb"}, "-", {"fs"}},
		{{"fs", "-r", "-ovolname=My Disk"}, "ro,volname=My Disk", {"fs"}},
		// options a later layer reads too stay in the arguments
		{{"fs", "-oauto_cache,direct_io"}, "auto_cache,direct_io", {"fs", "-oauto_cache", "-odirect_io"}},
		{{"fs", "-oallow_root"}, "allow_other,allow_root", {"fs", "-oallow_root"}},
		{{"fs", "-oallow_other,unknown", "/mnt"}, "allow_other", {"fs", "-o", "unknown", "/mnt"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.input));
		Parsed p = parse(c.input);
		ASSERT_EQ(p.result, 0);
		EXPECT_EQ(p.hasProgramOpts ? p.program_opts : "-", c.program_opts);
		EXPECT_EQ(p.left, c.left);
	}
}

TEST(MountOptions, FlagsAndValuesAreFieldsOfTheirOwn)
{
	// Both orders, so that setting one field cannot hide damage to the other.
	for (const Strings &input : {Strings{"fs", "-oquiet,max_read=4096"}, Strings{"fs", "-omax_read=4096,quiet"}}) {
		Parsed p = parse(input);
		EXPECT_EQ(p.quiet, 1);
		EXPECT_EQ(p.max_read, 4096u);
		EXPECT_EQ(p.allow_other, 0);
	}
	// Parsing accepts the two allow options together, and the last backend wins: x, then fskit,
	// gives fskit.
	Parsed both = parse({"fs", "-o", "allow_root,allow_other,backend=x,backend=fskit"});
	EXPECT_EQ(both.allow_root, 1);
	EXPECT_EQ(both.allow_other, 1);
	EXPECT_EQ(both.backend, "fskit");

	// A value that is no number fails the parse and leaves its argument in place.
	Parsed bad = parse({"fs", "-omax_read=lots"});
	EXPECT_EQ(bad.result, -1);
	EXPECT_EQ(bad.left, (Strings{"fs", "-omax_read=lots"}));
}

} // namespace
} // namespace orvelfs3::test
