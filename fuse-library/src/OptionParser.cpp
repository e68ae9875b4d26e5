// The table-driven option parser and the argument-vector helpers. Vectors
// and option strings live in malloc'd memory, because callers free them
// with free() and callbacks grow them with the same functions.
#include "orvelfs3/fuse_opt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FatalError.h"

namespace {

// Parses an argument vector against a table of patterns, writes matched values into the caller's
// data and builds a new vector from what is kept. fuse_opt_parse sets up the state and parseAll
// walks it: processArg sorts the arguments, processGroup splits the text behind "-o", and
// processOption applies the matching rows. Options kept from groups collect in opts and return as
// a single "-o" argument. The caller's vector is replaced only when the whole parse succeeds,
// though fields of data may be written before a failure.
struct ParseState {
	void *data;
	const fuse_opt_template *table;
	fuse_opt_proc_t proc;
	int argc;
	char **argv;
	int next = 1; // index of the next argument to read
	fuse_arg_vector out{0, nullptr, 0};
	char *opts = nullptr;
	int separator = 0; // out's argc right after a "--", or 0
};

void logNoMemory()
{
	fuse_log(FUSE_LOG_ERR, "fuse: memory allocation failed\n");
}

// The "=" or blank that ends a pattern's name: one followed by the end of
// the pattern or by a format. Null for a plain pattern.
const char *patternSeparator(const char *pattern)
{
	for (const char *p = pattern; *p; p++) {
		if ((*p == '=' || *p == ' ') && (p[1] == '\0' || p[1] == '%'))
			return p;
	}
	return nullptr;
}

// With "size=%u" the "=" is compared too, so "size=10" matches and a bare "size" does not. With
// "-n %s" only "-n" is compared, so "-n" and "-n5" both match.
bool rowMatches(const char *pattern, const char *arg)
{
	const char *sep = patternSeparator(pattern);
	if (!sep)
		return std::strcmp(pattern, arg) == 0;
	const size_t name = static_cast<size_t>(sep - pattern);
	if (*sep == '=')
		return std::strncmp(pattern, arg, name + 1) == 0;
	return std::strncmp(pattern, arg, name) == 0;
}

// A null pattern ends the table, and a null table has no match. processOption resumes the search
// from the row after the last hit.
const fuse_opt_template *findRow(const fuse_opt_template *row, const char *arg)
{
	for (; row && row->pattern; row++) {
		if (rowMatches(row->pattern, arg))
			return row;
	}
	return nullptr;
}

int addOption(char **opts, const char *opt, bool escape)
{
	const size_t oldLength = *opts ? std::strlen(*opts) : 0;
	const size_t optLength = std::strlen(opt);
	// room for a separator, every byte escaped and the terminator
	char *grown = static_cast<char *>(std::realloc(*opts, oldLength + 1 + 2 * optLength + 1));
	// A failed realloc leaves the old block alone, and *opts still points to it.
	if (!grown) {
		logNoMemory();
		return -1;
	}
	char *end = grown + oldLength;
	if (oldLength)
		*end++ = ',';
	for (const char *p = opt; *p; p++) {
		if (escape && (*p == ',' || *p == '\\'))
			*end++ = '\\';
		*end++ = *p;
	}
	*end = '\0';
	*opts = grown;
	return 0;
}

int keep(ParseState &st, const char *arg, bool inGroup)
{
	// processGroup has undone the escapes in arg, so they are put back here; otherwise a comma
	// inside a value would split it at the next parse.
	if (inGroup)
		return fuse_opt_add_opt_escaped(&st.opts, arg);
	return fuse_opt_add_arg(&st.out, arg);
}

// Calls the callback (when there is one) and keeps or drops arg by its answer.
int callOrKeep(ParseState &st, const char *arg, int key, bool inGroup)
{
	if (st.proc) {
		// -1 fails the parse, 0 drops arg, and other answers fall through to keeping it.
		const int res = st.proc(st.data, arg, key, &st.out);
		if (res == -1 || res == 0)
			return res;
	}
	return keep(st, arg, inGroup);
}

int storeValue(ParseState &st, const fuse_opt_template &row, const char *arg, const char *sep)
{
	void *field = static_cast<char *>(st.data) + row.offset;
	const char *format = sep + 1;
	if (*format != '%') {
		*static_cast<int *>(field) = row.value;
		return 0;
	}
	// For "size=%u" and "size=10" this skips 4 + 1 characters and leaves "10". The blank of a
	// pattern does not occur in arg, so "-n %s" with "-n5" skips only 2.
	const char *value = arg + (sep - row.pattern) + (*sep == '=' ? 1 : 0);
	if (std::strcmp(format, "%s") == 0) {
		char *copy = strdup(value);
		if (!copy) {
			logNoMemory();
			return -1;
		}
		char **slot = static_cast<char **>(field);
		// The old string is freed, so the field must start as null or hold malloc'd memory.
		std::free(*slot);
		*slot = copy;
		return 0;
	}
	if (std::sscanf(value, format, field) != 1) {
		fuse_log(FUSE_LOG_ERR, "fuse: invalid parameter in option `%s'\n", arg);
		return -1;
	}
	return 0;
}

int applyRow(ParseState &st, const fuse_opt_template &row, const char *arg, bool inGroup)
{
	if (row.offset == FUSE_OPT_OFFSET_KEY) {
		if (row.value == FUSE_OPT_KEY_DISCARD)
			return 0;
		if (row.value == FUSE_OPT_KEY_KEEP)
			return keep(st, arg, inGroup);
		return callOrKeep(st, arg, row.value, inGroup) == -1 ? -1 : 0;
	}
	const char *sep = patternSeparator(row.pattern);
	if (!sep) {
		*reinterpret_cast<int *>(static_cast<char *>(st.data) + row.offset) = row.value;
		return 0;
	}
	return storeValue(st, row, arg, sep);
}

int processOption(ParseState &st, const char *arg, bool inGroup)
{
	const fuse_opt_template *row = findRow(st.table, arg);
	if (!row)
		return callOrKeep(st, arg, FUSE_OPT_KEY_OPT, inGroup) == -1 ? -1 : 0;
	std::string joined; // the option with its value taken from the next argument
	for (; row; row = findRow(row + 1, arg)) {
		const char *sep = patternSeparator(row->pattern);
		// A bare "-n" is as long as the name in "-n %s", so its value is the next argument: "-n"
		// and "5" become "-n5". The longer arg fails this test on later rows of the same name, so
		// they reuse the value instead of taking another argument.
		if (sep && *sep == ' ' && std::strlen(arg) == static_cast<size_t>(sep - row->pattern)) {
			if (st.next >= st.argc) {
				fuse_log(FUSE_LOG_ERR, "fuse: missing argument after `%s'\n", arg);
				return -1;
			}
			joined = std::string(arg) + st.argv[st.next++];
			arg = joined.c_str();
		}
		if (applyRow(st, *row, arg, inGroup) == -1)
			return -1;
	}
	return 0;
}

// Splits a group at unescaped commas, undoing the escapes as it copies.
int processGroup(ParseState &st, const char *group)
{
	std::string piece;
	for (const char *p = group;; p++) {
		if (*p == '\0' || *p == ',') {
			if (processOption(st, piece.c_str(), true) == -1)
				return -1;
			if (*p == '\0')
				return 0;
			piece.clear();
		} else if (*p == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' &&
			   p[3] <= '7') {
			// "\054" gives 0 * 64 + 5 * 8 + 4 = 44, a comma that does not split. The first digit
			// stops at 3, which limits the value to 255.
			piece += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
			p += 3;
		} else if (*p == '\\' && p[1] != '\0') {
			piece += *++p;
		} else {
			piece += *p;
		}
	}
}

int processArg(ParseState &st, const char *arg)
{
	if (st.separator || arg[0] != '-')
		return callOrKeep(st, arg, FUSE_OPT_KEY_NONOPT, false) == -1 ? -1 : 0;
	if (std::strcmp(arg, "--") == 0) {
		if (fuse_opt_add_arg(&st.out, arg) == -1)
			return -1;
		// Not zero after the add above, so it also serves as the flag that later arguments are no
		// options.
		st.separator = st.out.argc;
		return 0;
	}
	if (std::strcmp(arg, "-o") == 0) {
		if (st.next >= st.argc) {
			fuse_log(FUSE_LOG_ERR, "fuse: missing argument after `%s'\n", arg);
			return -1;
		}
		return processGroup(st, st.argv[st.next++]);
	}
	if (std::strncmp(arg, "-o", 2) == 0)
		return processGroup(st, arg + 2);
	return processOption(st, arg, false);
}

int parseAll(ParseState &st)
{
	if (st.argc > 0 && fuse_opt_add_arg(&st.out, st.argv[0]) == -1)
		return -1;
	while (st.next < st.argc) {
		const char *arg = st.argv[st.next++];
		if (processArg(st, arg) == -1)
			return -1;
	}
	// Positions 1 and 2 put the group right after the program name and ahead of a kept "--",
	// behind which it would not be read as options.
	if (st.opts) {
		if (fuse_opt_insert_arg(&st.out, 1, "-o") == -1 || fuse_opt_insert_arg(&st.out, 2, st.opts) == -1)
			return -1;
	}
	// a trailing "--" with nothing after it says nothing
	if (st.separator && st.separator == st.out.argc && std::strcmp(st.out.argv[st.out.argc - 1], "--") == 0) {
		// Freed here because the lowered count hides it from fuse_opt_free_args; its slot becomes
		// the terminator.
		std::free(st.out.argv[st.out.argc - 1]);
		st.out.argv[--st.out.argc] = nullptr;
	}
	return 0;
}

} // namespace

extern "C" {

int fuse_opt_parse(struct fuse_arg_vector *args, void *data, const struct fuse_opt_template *table,
		   fuse_opt_proc_t proc)
{
	if (!args || !args->argv || !args->argc)
		return 0;
	ParseState st{data, table, proc, args->argc, args->argv};
	const int res = parseAll(st);
	std::free(st.opts);
	if (res == -1) {
		fuse_opt_free_args(&st.out);
		return -1;
	}
	fuse_opt_free_args(args);
	*args = st.out;
	return 0;
}

int fuse_opt_add_arg(struct fuse_arg_vector *args, const char *arg)
{
	if (args->argv && !args->allocated)
		orvelfs3::fatalError("!args->argv || args->allocated");
	char *copy = strdup(arg);
	if (!copy) {
		logNoMemory();
		return -1;
	}
	// One slot for the new pointer and one for the terminating null: argc 3 needs 5.
	char **grown = static_cast<char **>(std::realloc(args->argv, (args->argc + 2) * sizeof(char *)));
	if (!grown) {
		std::free(copy);
		logNoMemory();
		return -1;
	}
	args->argv = grown;
	args->allocated = 1;
	args->argv[args->argc++] = copy;
	args->argv[args->argc] = nullptr;
	return 0;
}

int fuse_opt_insert_arg(struct fuse_arg_vector *args, int pos, const char *arg)
{
	if (pos < 0 || pos > args->argc)
		orvelfs3::fatalError("pos <= args->argc");
	if (fuse_opt_add_arg(args, arg) == -1)
		return -1;
	// The new entry was appended and now moves into place. Inserting X at 1 into a, b, c gives a,
	// b, c, X; then 4 - 1 - 1 = 2 pointers shift up and X takes slot 1.
	if (pos != args->argc - 1) {
		char *added = args->argv[args->argc - 1];
		std::memmove(&args->argv[pos + 1], &args->argv[pos], (args->argc - 1 - pos) * sizeof(char *));
		args->argv[pos] = added;
	}
	return 0;
}

int fuse_opt_add_opt(char **opts, const char *opt)
{
	return addOption(opts, opt, false);
}

int fuse_opt_add_opt_escaped(char **opts, const char *opt)
{
	return addOption(opts, opt, true);
}

void fuse_opt_free_args(struct fuse_arg_vector *args)
{
	if (!args)
		return;
	if (args->argv && args->allocated) {
		for (int i = 0; i < args->argc; i++)
			std::free(args->argv[i]);
		std::free(args->argv);
	}
	// Cleared so that the vector can be filled again or freed twice without harm.
	args->argc = 0;
	args->argv = nullptr;
	args->allocated = 0;
}

int fuse_opt_match(const struct fuse_opt_template *table, const char *opt)
{
	return table && opt && findRow(table, opt) ? 1 : 0;
}

} // extern "C"
