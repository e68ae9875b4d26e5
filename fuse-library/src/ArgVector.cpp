/*
 * Converts an argument vector to strings and back; replaceArgs finishes its copy before freeArgs
 * releases the old vector, so args is untouched on failure.
 */
#include "ArgVector.h"

#include <cstdlib>
#include <cstring>

namespace orvelfs3 {

std::vector<std::string> argStrings(const fuse_arg_vector &args)
{
	std::vector<std::string> strings;
	for (int i = 0; i < args.argc && args.argv[i]; i++)
		strings.emplace_back(args.argv[i]);
	return strings;
}

int replaceArgs(fuse_arg_vector &args, const std::vector<std::string> &strings)
{
	// malloc, so that whoever frees the vector later can use free()
	char **argv = static_cast<char **>(std::calloc(strings.size() + 1, sizeof(char *)));
	if (!argv)
		return -1;
	for (size_t i = 0; i < strings.size(); i++) {
		argv[i] = strdup(strings[i].c_str());
		if (!argv[i]) {
			for (size_t j = 0; j < i; j++)
				std::free(argv[j]);
			std::free(argv);
			return -1;
		}
	}
	// Nothing can fail from here on, so the old strings may go.
	freeArgs(args);
	args.argc = static_cast<int32_t>(strings.size());
	args.argv = argv;
	args.allocated = 1;
	return 0;
}

void freeArgs(fuse_arg_vector &args)
{
	// A vector without the allocated flag only borrows its strings, as with main's argv, so it is
	// emptied without freeing them.
	if (args.allocated && args.argv) {
		for (int i = 0; i < args.argc; i++)
			std::free(args.argv[i]);
		std::free(args.argv);
	}
	args.argc = 0;
	args.argv = nullptr;
	args.allocated = 0;
}

} // namespace orvelfs3
