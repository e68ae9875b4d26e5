// The option parser and the argument-vector helpers, as tables of argument
// vectors and what the parse leaves behind.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "SessionPeer.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3::test {
namespace {

struct Record {
	int flag = 0;
	int other = 0;
	unsigned number = 0;
	char *text = nullptr;
	std::vector<std::string> *seen = nullptr;
	int answer = 1; // what the callback returns
};

constexpr uint64_t at(size_t offset)
{
	return offset;
}

const fuse_opt_template kTable[] = {
	{"flag", at(offsetof(Record, flag)), 7},
	{"both", at(offsetof(Record, flag)), 1},
	{"both", at(offsetof(Record, other)), 2},
	FUSE_OPT_KEY("both", FUSE_OPT_KEY_KEEP),
	{"num=%u", at(offsetof(Record, number)), 0},
	{"name=%s", at(offsetof(Record, text)), 0},
	{"-n %u", at(offsetof(Record, number)), 0},
	{"readdirplus=no", at(offsetof(Record, other)), 9},
	FUSE_OPT_KEY("keep", FUSE_OPT_KEY_KEEP),
	FUSE_OPT_KEY("drop", FUSE_OPT_KEY_DISCARD),
	FUSE_OPT_KEY("-k", 42),
	FUSE_OPT_KEY("pre=", 43),
	FUSE_OPT_END,
};

int recordingProc(void *data, const char *arg, int key, fuse_arg_vector *)
{
	auto *record = static_cast<Record *>(data);
	record->seen->push_back(std::to_string(key) + ":" + arg);
	return record->answer;
}

std::vector<std::string> strings(const fuse_arg_vector &args)
{
	std::vector<std::string> out;
	for (int i = 0; i < args.argc; i++)
		out.emplace_back(args.argv[i]);
	EXPECT_EQ(args.argv[args.argc], nullptr);
	return out;
}

struct ParseResult {
	int result;
	std::vector<std::string> args;
	Record record;
	std::vector<std::string> seen;
	std::string log;
};

ParseResult parse(std::vector<std::string> input, bool withProc, int answer = 1)
{
	LogCapture log;
	ParseResult out{};
	out.record.seen = &out.seen;
	out.record.answer = answer;
	std::vector<char *> argv;
	for (std::string &s : input)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	fuse_arg_vector args = FUSE_ARGS_INIT(static_cast<int32_t>(input.size()), argv.data());
	out.result = fuse_opt_parse(&args, &out.record, kTable, withProc ? recordingProc : nullptr);
	out.args = strings(args);
	if (out.result == 0) {
		EXPECT_EQ(args.allocated, 1);
	}
	fuse_opt_free_args(&args);
	std::free(out.record.text);
	out.record.text = nullptr;
	out.log = log.lines();
	return out;
}

using Strings = std::vector<std::string>;

TEST(OptionParser, KeepsWhatNoRowTakesAndUndoesEscapesOnlyWhileMatching)
{
	struct Case {
		Strings input;
		Strings kept;
	};
	const Case cases[] = {
		// a group nobody knows comes back as it was written
		{{"prog", "-o", "ro,fsname=a\\,b", "/mnt"}, {"prog", "-o", "ro,fsname=a\\,b", "/mnt"}},
		// known options leave the group; the rest are joined again after argv[0]
		{{"prog", "-oflag,x", "/mnt", "-okeep"}, {"prog", "-o", "x,keep", "/mnt"}},
		{{"prog", "-o", "drop,flag"}, {"prog"}},
		// an octal escape and a doubled backslash are undone, then escaped again when kept
		{{"prog", "-o", "\\101\\\\b"}, {"prog", "-o", "A\\\\b"}},
		// a backslash at the end stays
		{{"prog", "-oa\\"}, {"prog", "-o", "a\\\\"}},
		// "--" makes the rest non-options; a trailing one goes when no option string was made
		{{"prog", "--", "-flag", "--"}, {"prog", "--", "-flag", "--"}},
		{{"prog", "x", "--"}, {"prog", "x"}},
		{{"prog", "-ox", "--"}, {"prog", "-o", "x", "--"}},
		// outside a group an unknown option stays where it was
		{{"prog", "-z", "both"}, {"prog", "-z", "both"}},
	};
	for (const Case &c : cases) {
		ParseResult r = parse(c.input, false);
		EXPECT_EQ(r.result, 0) << r.log;
		EXPECT_EQ(r.args, c.kept) << testing::PrintToString(c.input);
	}
}

TEST(OptionParser, StoresValuesAndAppliesEveryMatchingRow)
{
	ParseResult r = parse({"prog", "-oflag,num=12,name=abc", "-n", "34", "-oboth", "-oreaddirplus=no"}, false);
	ASSERT_EQ(r.result, 0) << r.log;
	EXPECT_EQ(r.record.flag, 1); // "both" after "flag"
	EXPECT_EQ(r.record.other, 9);
	EXPECT_EQ(r.record.number, 34u);
	EXPECT_EQ(r.args, (Strings{"prog", "-o", "both"}));

	// "name=%s" replaces an earlier copy (the fixture frees only the last)
	ParseResult twice = parse({"prog", "-oname=a,name=b"}, false);
	EXPECT_EQ(twice.result, 0);

	// the blank form takes the rest of the same argument too
	ParseResult joined = parse({"prog", "-n77"}, false);
	EXPECT_EQ(joined.record.number, 77u);
	// "readdirplus=no" is plain: "readdirplus=nox" does not match it
	ParseResult plain = parse({"prog", "-oreaddirplus=nox"}, false);
	EXPECT_EQ(plain.record.other, 0);
}

TEST(OptionParser, CallsTheCallbackWithKeysAndObeysItsAnswer)
{
	ParseResult r = parse({"prog", "/mnt", "-ounknown,keep,drop", "-k", "-opre=v", "-x"}, true);
	ASSERT_EQ(r.result, 0) << r.log;
	EXPECT_EQ(r.seen, (Strings{"-2:/mnt", "-1:unknown", "42:-k", "43:pre=v", "-1:-x"}));
	EXPECT_EQ(r.args, (Strings{"prog", "-o", "unknown,keep,pre=v", "/mnt", "-k", "-x"}));

	// 0 drops everything the callback sees; key rows -3 and -4 never reach it
	ParseResult dropped = parse({"prog", "/mnt", "-ounknown,keep,drop", "-k"}, true, 0);
	ASSERT_EQ(dropped.result, 0);
	EXPECT_EQ(dropped.args, (Strings{"prog", "-o", "keep"}));

	ParseResult failed = parse({"prog", "/mnt"}, true, -1);
	EXPECT_EQ(failed.result, -1);
	EXPECT_EQ(failed.args, (Strings{"prog", "/mnt"}));
}

TEST(OptionParser, FailuresLeaveTheVectorAndSayWhy)
{
	struct Case {
		Strings input;
		std::string message;
	};
	const Case cases[] = {
		{{"prog", "-oflag", "-o"}, "fuse: missing argument after `-o'\n"},
		{{"prog", "-n"}, "fuse: missing argument after `-n'\n"},
		{{"prog", "-onum=abc"}, "fuse: invalid parameter in option `num=abc'\n"},
		{{"prog", "-onum="}, "fuse: invalid parameter in option `num='\n"},
	};
	for (const Case &c : cases) {
		ParseResult r = parse(c.input, false);
		EXPECT_EQ(r.result, -1);
		EXPECT_EQ(r.args, c.input);
		EXPECT_EQ(r.log, c.message);
	}
}

TEST(OptionParser, EmptyVectorsAreLeftAlone)
{
	Record record;
	EXPECT_EQ(fuse_opt_parse(nullptr, &record, kTable, nullptr), 0);
	fuse_arg_vector none = FUSE_ARGS_INIT(0, nullptr);
	EXPECT_EQ(fuse_opt_parse(&none, &record, kTable, nullptr), 0);
	EXPECT_EQ(none.allocated, 0);
}

TEST(ArgVector, AddInsertAndOptionStrings)
{
	fuse_arg_vector args = FUSE_ARGS_INIT(0, nullptr);
	ASSERT_EQ(fuse_opt_add_arg(&args, "b"), 0);
	ASSERT_EQ(fuse_opt_insert_arg(&args, 0, "a"), 0);
	ASSERT_EQ(fuse_opt_insert_arg(&args, 2, "d"), 0);
	ASSERT_EQ(fuse_opt_insert_arg(&args, 2, "c"), 0);
	EXPECT_EQ(strings(args), (Strings{"a", "b", "c", "d"}));
	fuse_opt_free_args(&args);
	EXPECT_EQ(args.argc, 0);
	EXPECT_EQ(args.argv, nullptr);
	fuse_opt_free_args(nullptr);

	char *opts = nullptr;
	ASSERT_EQ(fuse_opt_add_opt(&opts, "ro"), 0);
	ASSERT_EQ(fuse_opt_add_opt_escaped(&opts, "a,b\\c"), 0);
	ASSERT_EQ(fuse_opt_add_opt(&opts, "x,y"), 0);
	EXPECT_STREQ(opts, "ro,a\\,b\\\\c,x,y");
	std::free(opts);

	EXPECT_EQ(fuse_opt_match(kTable, "num=5"), 1);
	EXPECT_EQ(fuse_opt_match(kTable, "-n"), 1);
	EXPECT_EQ(fuse_opt_match(kTable, "nothing"), 0);
	EXPECT_EQ(fuse_opt_match(nullptr, "flag"), 0);
}

TEST(ArgVectorDeathTest, CallerContractsStopTheProcess)
{
	char prog[] = "prog";
	char *argv[] = {prog, nullptr};
	fuse_arg_vector borrowed = FUSE_ARGS_INIT(1, argv);
	EXPECT_DEATH(fuse_opt_add_arg(&borrowed, "x"), "!args->argv \\|\\| args->allocated");
	fuse_arg_vector owned = FUSE_ARGS_INIT(0, nullptr);
	ASSERT_EQ(fuse_opt_add_arg(&owned, "x"), 0);
	EXPECT_DEATH(fuse_opt_insert_arg(&owned, 2, "y"), "pos <= args->argc");
	fuse_opt_free_args(&owned);
}

} // namespace
} // namespace orvelfs3::test
