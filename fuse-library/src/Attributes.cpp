/*
 * Turns the file system's attributes and time-outs into wire records. Both fillEntry overloads run
 * through fillEntryCommon, where the type of e.attr selects the matching fillAttr. Each time-out
 * is a double that is split into whole seconds and nanoseconds by two independent functions.
 */
#include "Attributes.h"

#include <cmath>
#include <cstring>

namespace orvelfs3 {

namespace {

// 2^64 is exact as a double, while UINT64_MAX is not. Casting a double at or above this bound to
// uint64_t would be undefined, so both functions compare against it first.
constexpr double kTwoTo64 = 18446744073709551616.0;

} // namespace

uint64_t validSeconds(double timeout)
{
	// NaN counts as no time-out at all, like a negative one
	if (!(timeout >= 0))
		return 0;
	if (timeout >= kTwoTo64)
		return UINT64_MAX;
	return static_cast<uint64_t>(timeout);
}

uint32_t validNanoseconds(double timeout)
{
	if (!(timeout >= 0))
		return 0;
	// A time-out of 1.5 gives whole 1 and fraction 0.5, hence 500000000 ns. From 2^64 up, whole is
	// pinned at 2^64, so infinity leaves an infinite fraction that the cap below catches.
	const double whole = timeout >= kTwoTo64 ? static_cast<double>(UINT64_MAX) : std::trunc(timeout);
	const double fraction = timeout - whole;
	if (fraction < 0)
		return 0;
	// The cap keeps the result below one full second and the cast within range.
	if (fraction >= 0.999999999)
		return 999999999;
	return static_cast<uint32_t>(fraction * 1.0e9);
}

void fillAttr(fuse_attr &attr, const struct stat &st)
{
	// Clears the fields that stat cannot supply, flags among them.
	std::memset(&attr, 0, sizeof(attr));
	attr.ino = st.st_ino;
	attr.size = static_cast<uint64_t>(st.st_size);
	attr.blocks = static_cast<uint64_t>(st.st_blocks);
	attr.atime = st.st_atim.tv_sec;
	attr.mtime = st.st_mtim.tv_sec;
	attr.ctime = st.st_ctim.tv_sec;
	attr.atimensec = static_cast<int32_t>(st.st_atim.tv_nsec);
	attr.mtimensec = static_cast<int32_t>(st.st_mtim.tv_nsec);
	attr.ctimensec = static_cast<int32_t>(st.st_ctim.tv_nsec);
	// this platform's stat carries no birth time: crtime stays 0
	attr.mode = st.st_mode;
	attr.nlink = static_cast<uint32_t>(st.st_nlink);
	attr.uid = st.st_uid;
	attr.gid = st.st_gid;
	attr.rdev = static_cast<uint32_t>(st.st_rdev);
	attr.blksize = static_cast<uint32_t>(st.st_blksize);
}

void fillAttr(fuse_attr &attr, const fuse_darwin_attr_record &da)
{
	std::memset(&attr, 0, sizeof(attr));
	attr.ino = da.ino;
	attr.size = da.size;
	attr.blocks = da.blocks;
	attr.atime = da.atime;
	attr.mtime = da.mtime;
	attr.ctime = da.ctime;
	attr.crtime = da.crtime;
	attr.atimensec = static_cast<int32_t>(da.atimensec);
	attr.mtimensec = static_cast<int32_t>(da.mtimensec);
	attr.ctimensec = static_cast<int32_t>(da.ctimensec);
	attr.crtimensec = static_cast<int32_t>(da.crtimensec);
	attr.mode = da.mode;
	attr.nlink = da.nlink;
	attr.uid = da.uid;
	attr.gid = da.gid;
	attr.rdev = da.rdev;
	attr.flags = da.flags;
	attr.blksize = da.blksize;
}

namespace {

template <class Entry> void fillEntryCommon(fuse_entry_out &out, const Entry &e)
{
	std::memset(&out, 0, sizeof(out));
	out.nodeid = e.ino;
	out.generation = e.generation;
	out.entry_valid = validSeconds(e.entry_timeout);
	out.entry_valid_nsec = validNanoseconds(e.entry_timeout);
	out.attr_valid = validSeconds(e.attr_timeout);
	out.attr_valid_nsec = validNanoseconds(e.attr_timeout);
	fillAttr(out.attr, e.attr);
}

} // namespace

void fillEntry(fuse_entry_out &out, const fuse_entry_reply &e)
{
	fillEntryCommon(out, e);
}

void fillEntry(fuse_entry_out &out, const fuse_darwin_entry_reply &e)
{
	fillEntryCommon(out, e);
}

} // namespace orvelfs3
