// The shared library exports its C interface and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Names the dynamic symbol table defines, as nm prints them. An unopened pipe gives an empty set,
// which the test's ASSERT_FALSE turns into a failure.
std::set<std::string> exportedSymbols()
{
	const std::string command = std::string("nm -D --defined-only ") + ORVELFS3_LIBRARY_PATH;
	std::set<std::string> names;
	FILE *pipe = popen(command.c_str(), "r");
	if (!pipe)
		return names;
	char line[512];
	while (fgets(line, sizeof(line), pipe)) {
		char name[400];
		char type;
		unsigned long long address;
		// A defined symbol prints as address, type letter and name; lines of another shape are
		// skipped. The width 399 leaves room for the terminator in name[400].
		if (sscanf(line, "%llx %c %399s", &address, &type, name) == 3)
			names.insert(name);
	}
	EXPECT_EQ(pclose(pipe), 0);
	return names;
}

TEST(Symbols, OnlyTheLibraryPrefixesAndTheDarwinVariants)
{
	const std::set<std::string> names = exportedSymbols();
	ASSERT_FALSE(names.empty());
	for (const std::string &name : names) {
		// rfind with position 0 can match only at the start, so "my_fuse_x" does not pass.
		const bool allowed = name.rfind("fuse_", 0) == 0 || name.rfind("cuse_", 0) == 0 ||
				     name.rfind("_fuse_", 0) == 0 || name == "liborvelfs_strtol";
		EXPECT_TRUE(allowed) << name;
	}
	for (const char *darwin : {"fuse_reply_entry$DARWIN", "fuse_reply_create$DARWIN", "fuse_reply_attr$DARWIN",
				   "fuse_reply_statfs$DARWIN", "fuse_add_direntry$DARWIN", "fuse_add_direntry_plus$DARWIN"})
		EXPECT_EQ(names.count(darwin), 1u) << darwin;
	// The prefix loop limits what may be exported; these lists check the reverse, that needed
	// names are still there.
	for (const char *plain : {"fuse_session_new_versioned", "fuse_session_new_30", "fuse_session_custom_io_317",
				  "fuse_reply_err", "fuse_buf_copy", "fuse_log", "fuse_set_log_func", "fuse_opt_parse",
				  "fuse_parse_cmdline_312", "fuse_session_mount", "fuse_open_channel", "fuse_daemonize",
				  "cuse_lowlevel_new", "cuse_lowlevel_main", "liborvelfs_strtol"})
		EXPECT_EQ(names.count(plain), 1u) << plain;
}

} // namespace
