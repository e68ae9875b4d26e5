// Mount-point utilities exported for file systems and used by the mount and
// command-line code.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>

#include "orvelfs3/fuse_lowlevel.h"

namespace {

// Directory and last component of a path without trailing slashes; the
// whole path is resolved when its last component cannot be appended as is.
struct SplitPath {
	std::string toResolve;
	std::string last; // empty: nothing to append
};

// Only toResolve goes through realpath, so the last component need not exist and is not followed
// if it is a symlink. "/mnt/a//" gives "/mnt" and "a", "/vol" gives "/" and "vol", and "vol" gives
// "." and "vol".
SplitPath splitMountPoint(std::string copy)
{
	// Stopping at one character keeps "/" from becoming empty.
	while (copy.size() > 1 && copy.back() == '/')
		copy.pop_back();
	const size_t slash = copy.rfind('/');
	SplitPath split;
	if (slash == std::string::npos) {
		split = {".", copy};
	} else if (slash == 0) {
		split = {"/", copy.substr(1)};
	} else {
		split = {copy.substr(0, slash), copy.substr(slash + 1)};
	}
	// Appending "." or ".." would leave a path that is not canonical, and "/" has no last
	// component.
	if (copy == "/" || split.last == "." || split.last == "..")
		split = {copy, ""};
	return split;
}

} // namespace

extern "C" {

int fuse_mnt_parse_fuse_fd(const char *mountpoint)
{
	if (!mountpoint) {
		fprintf(stderr, "Invalid null-ptr mount-point!\n");
		return -1;
	}
	unsigned fd = 0;
	int consumed = -1;
	// %n is not counted in sscanf's result; it reveals trailing text. "/dev/fd/7" consumes all 9
	// characters and gives 7, while "/dev/fd/7x" also consumes 9 but is 10 long and gives -1.
	if (sscanf(mountpoint, "/dev/fd/%u%n", &fd, &consumed) == 1 && consumed >= 0 &&
	    static_cast<size_t>(consumed) == std::strlen(mountpoint) && fd <= INT_MAX)
		return static_cast<int>(fd);
	return -1;
}

// The result is malloc'd and the caller frees it; null means a message was already printed.
char *fuse_mnt_resolve_path(const char *progname, const char *mnt)
{
	if (!mnt || !*mnt) {
		fprintf(stderr, "%s: invalid mountpoint '%s'\n", progname, mnt ? mnt : "");
		return nullptr;
	}
	try {
		const SplitPath split = splitMountPoint(mnt);
		char *real = realpath(split.toResolve.c_str(), nullptr);
		if (!real) {
			fprintf(stderr, "%s: bad mount point %s: %s\n", progname, mnt, strerror(errno));
			return nullptr;
		}
		std::string joined = real;
		std::free(real);
		// A resolved parent of "/" already ends in a slash, so "/vol" does not become "//vol".
		if (!split.last.empty())
			joined += (joined.back() == '/' ? "" : "/") + split.last;
		char *out = strdup(joined.c_str());
		if (!out)
			throw std::bad_alloc();
		return out;
	} catch (const std::bad_alloc &) {
		fprintf(stderr, "%s: failed to allocate memory\n", progname);
		return nullptr;
	}
}

// rel_mnt is what gets unmounted; abs_mnt appears only in the message.
int fuse_mnt_umount(const char *progname, const char *abs_mnt, const char *rel_mnt, int lazy)
{
	const int res = umount2(rel_mnt, lazy ? MNT_FORCE : 0);
	if (res == -1)
		fprintf(stderr, "%s: failed to unmount %s: %s\n", progname, abs_mnt, strerror(errno));
	return res;
}

int fuse_mnt_check_fuseblk(void)
{
	FILE *f = fopen("/proc/filesystems", "re");
	// If the list cannot be read, support is assumed.
	if (!f)
		return 1;
	char buf[256];
	int found = 0;
	// The newline in the pattern makes the name match only at the end of a line.
	while (!found && fgets(buf, sizeof(buf), f))
		found = std::strstr(buf, "fuseblk\n") != nullptr;
	fclose(f);
	return found;
}

int fuse_mnt_add_mount(const char *, const char *, const char *, const char *, const char *)
{
	return 0;
}

int fuse_mnt_remove_mount(const char *, const char *)
{
	return 0;
}

} // extern "C"
