// The iconv module: the file names of the layer below shown in another
// character set. Paths are converted on the way down, names and link
// contents on the way up.
#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "FsLayer.h"
#include "ModuleRegistry.h"
#include "StackedOperations.h"
#include "orvelfs3/fuse_opt.h"

namespace orvelfs3 {
namespace {

// Filled by fuse_opt_parse through the offsets in kIconvOptions. A field left null means the
// option was not given, and the factory then picks the default; the strings are freed with the
// IconvData that holds them.
struct IconvOptions {
	char *from_code;
	char *to_code;
};

// The module's own record, handed to the layer as its user data. The factory owns it until the
// layer exists; from then on icDestroy deletes it.
struct IconvData {
	fuse_fs *next = nullptr;
	std::mutex lock; // one conversion at a time: the converters keep state
	IconvOptions opts{};
	// The value -1 is what iconv_open returns on failure, so it also marks a converter that was
	// never opened. That lets the destructor run on a half-built record when the factory gives up
	// early.
	iconv_t to_fs = reinterpret_cast<iconv_t>(-1);
	iconv_t from_fs = reinterpret_cast<iconv_t>(-1);

	~IconvData()
	{
		if (to_fs != reinterpret_cast<iconv_t>(-1))
			iconv_close(to_fs);
		if (from_fs != reinterpret_cast<iconv_t>(-1))
			iconv_close(from_fs);
		std::free(opts.from_code);
		std::free(opts.to_code);
	}
};

constexpr int kKeyHelp = 0;

const fuse_opt_template kIconvOptions[] = {
	FUSE_OPT_KEY("-h", kKeyHelp),
	FUSE_OPT_KEY("--help", kKeyHelp),
	{"from_code=%s", offsetof(IconvOptions, from_code), 0},
	{"to_code=%s", offsetof(IconvOptions, to_code), 0},
	FUSE_OPT_END,
};

// Relies on the calling thread's context carrying this layer's user data, so it belongs in the
// operation slots. icFill gets the record through DirFill instead.
IconvData *data()
{
	return static_cast<IconvData *>(callContext().user_data);
}

// Sets LC_CTYPE from the environment for its lifetime.
class EnvironmentCtype {
public:
	EnvironmentCtype()
	{
		// Copied at once, because a later setlocale call may overwrite the string it returned. The
		// locale belongs to the whole process, so the change should last no longer than needed.
		if (const char *old = std::setlocale(LC_CTYPE, nullptr))
			saved_ = old;
		if (!std::setlocale(LC_CTYPE, ""))
			std::perror("setlocale");
	}
	~EnvironmentCtype() { std::setlocale(LC_CTYPE, saved_.c_str()); }
	EnvironmentCtype(const EnvironmentCtype &) = delete;
	EnvironmentCtype &operator=(const EnvironmentCtype &) = delete;

private:
	std::string saved_ = "C";
};

// One name converted with one of the module's converters; an absent name
// stays absent.
class Converted {
public:
	// Leaves either the converted text or, with error() set, a null c_str(). The lock is taken for
	// the conversion alone, so two names can be converted in turn and it is not held while the
	// layer below runs.
	Converted(IconvData *d, iconv_t cd, const char *in)
	{
		if (!in)
			return;
		size_t inLeft = std::strlen(in);
		// Four output bytes for each input byte, plus the NUL: a 3-byte name gets 13 bytes, 12 of
		// them for text. An empty name skips the loop and becomes an empty string.
		size_t cap = inLeft * 4 + 1;
		text_ = static_cast<char *>(std::malloc(cap));
		if (!text_) {
			error_ = -ENOMEM;
			return;
		}
		std::lock_guard guard(d->lock);
		char *inp = const_cast<char *>(in);
		char *out = text_;
		size_t outLeft = cap - 1; // room for the NUL
		while (inLeft > 0) {
			if (iconv(cd, &inp, &inLeft, &out, &outLeft) != static_cast<size_t>(-1))
				continue;
			// The output is full, but iconv has already advanced inp, inLeft and out past what it
			// converted. The buffer grows by the need of the remaining input (2 bytes left add 12)
			// and the loop resumes there; out is recomputed because realloc may move the block.
			if (errno == E2BIG) {
				const size_t used = static_cast<size_t>(out - text_);
				const size_t grow = inLeft * 4 + 4;
				char *bigger = static_cast<char *>(std::realloc(text_, cap + grow));
				if (bigger) {
					text_ = bigger;
					cap += grow;
					out = text_ + used;
					outLeft += grow;
					continue;
				}
				error_ = -ENOMEM;
			} else {
				error_ = -EILSEQ;
			}
			// Puts the shared converter back in its initial shift state, so that a failed name
			// does not affect the next one.
			iconv(cd, nullptr, nullptr, nullptr, nullptr);
			std::free(text_);
			text_ = nullptr;
			return;
		}
		*out = '\0';
	}
	~Converted() { std::free(text_); }
	Converted(const Converted &) = delete;
	Converted &operator=(const Converted &) = delete;

	int error() const { return error_; }
	const char *c_str() const { return text_; }

private:
	char *text_ = nullptr;
	int error_ = 0;
};

// Needs the IconvData pointer as d in scope and returns from the enclosing function when the
// conversion fails, before the layer below is called. The converted text lives until the end of
// that scope, which covers the call it is passed to.
#define DOWN(var, path)                                                                                       \
	Converted var(d, d->to_fs, path);                                                                     \
	if (var.error())                                                                                      \
		return var.error();

// One slot whose first argument is a path: converted down, the rest as is.
template <auto Wrapper> struct PathFirst;
// The wrapper's own signature supplies the result type and the remaining arguments, so one
// template fits slots of different shapes. A null path is passed down as null.
template <class R, class... A, R (*Wrapper)(fuse_fs *, const char *, A...)> struct PathFirst<Wrapper> {
	static R call(const char *path, A... args)
	{
		IconvData *d = data();
		DOWN(p, path);
		return Wrapper(d->next, p.c_str(), args...);
	}
};

// The target is converted like the path; icReadlink converts it back when the link is read.
int icSymlink(const char *target, const char *path)
{
	IconvData *d = data();
	DOWN(t, target);
	DOWN(p, path);
	return fuse_fs_symlink(d->next, t.c_str(), p.c_str());
}

int icRename(const char *from, const char *to, unsigned int flags)
{
	IconvData *d = data();
	DOWN(a, from);
	DOWN(b, to);
	return fuse_fs_rename(d->next, a.c_str(), b.c_str(), flags);
}

int icLink(const char *from, const char *to)
{
	IconvData *d = data();
	DOWN(a, from);
	DOWN(b, to);
	return fuse_fs_link(d->next, a.c_str(), b.c_str());
}

int icSetvolname(const char *name)
{
	IconvData *d = data();
	DOWN(n, name);
	return fuse_fs_setvolname_darwin(d->next, n.c_str());
}

int icReadlink(const char *path, char *buf, size_t size)
{
	// no room even for the terminating NUL
	if (size == 0)
		return -EINVAL;
	IconvData *d = data();
	DOWN(p, path);
	const int res = fuse_fs_readlink(d->next, p.c_str(), buf, size);
	if (res != 0)
		return res;
	// Converted measures its input with strlen, so the buffer must be terminated first.
	buf[size - 1] = '\0';
	Converted up(d, d->from_fs, buf);
	if (up.error())
		return up.error();
	// Text that grew in conversion is cut to the caller's buffer: with size 8, a 10-byte result
	// keeps its first 7 bytes and the NUL.
	std::strncpy(buf, up.c_str(), size - 1);
	buf[size - 1] = '\0';
	return 0;
}

// Carries the caller's buffer and filler through the layer below to icFill. It sits on icReaddir's
// stack, so it is valid only during that call.
struct DirFill {
	IconvData *d;
	void *buf;
	fuse_fill_dir_fn filler;
};

// Names that do not convert are left out of the listing.
int icFill(void *buf, const char *name, const fuse_fs_attr_t *attr, off_t off, fuse_fill_dir_flags flags)
{
	// Returning 0 for a name that fails lets the listing go on; otherwise the caller's filler
	// decides, and its result goes back to the layer below.
	auto *f = static_cast<DirFill *>(buf);
	Converted up(f->d, f->d->from_fs, name);
	if (up.error())
		return 0;
	return f->filler(f->buf, up.c_str(), attr, off, flags);
}

template <auto Wrapper>
int icReaddir(const char *path, void *buf, fuse_fill_dir_fn filler, off_t off, fuse_open_info *fi,
	      fuse_readdir_flags flags)
{
	IconvData *d = data();
	DOWN(p, path);
	DirFill fill{d, buf, filler};
	return Wrapper(d->next, p.c_str(), &fill, icFill, off, fi, flags);
}

// The monitor's own answer is not reported.
int icMonitor(const char *path, uint32_t value)
{
	// A path that does not convert is still reported as an error.
	IconvData *d = data();
	DOWN(p, path);
	fuse_fs_monitor_darwin(d->next, p.c_str(), value);
	return 0;
}

// What init returns replaces the layer's user data, so it must return the same record for data()
// and icDestroy to keep working.
void *icInit(fuse_conn_caps *conn, fuse_fs_config *cfg)
{
	IconvData *d = data();
	fuse_fs_init(d->next, conn, cfg);
	return d;
}

void icDestroy(void *user_data)
{
	auto *d = static_cast<IconvData *>(user_data);
	// The layer below goes first, while the record that points to it still exists.
	fuse_fs_destroy(d->next);
	delete d;
}

// Returning 1 keeps an argument that is not this module's. Help returns -1, which makes
// fuse_opt_parse fail, so the factory builds no layer after printing it.
int iconvOption(void *, const char *, int key, fuse_arg_vector *)
{
	if (key != kKeyHelp)
		return 1;
	std::string codeset;
	{
		EnvironmentCtype ctype;
		// Copied into a string because restoring the locale may invalidate what nl_langinfo
		// returned.
		codeset = nl_langinfo(CODESET);
	}
	std::printf("    -o from_code=CHARSET   original encoding of file names (default: UTF-8)\n"
		    "    -o to_code=CHARSET     new encoding of the file names (default: %s)\n",
		    codeset.c_str());
	return -1;
}

} // namespace

fuse_fs *iconvModuleFactory(fuse_arg_vector *args, fuse_fs *next[])
{
	auto *d = new (std::nothrow) IconvData;
	if (!d) {
		fuse_log(FUSE_LOG_ERR, "fuse-iconv: memory allocation failed\n");
		return nullptr;
	}
	// Frees the record, its option strings and any open converter on each early return below.
	std::unique_ptr<IconvData> owned(d);
	if (fuse_opt_parse(args, &d->opts, kIconvOptions, iconvOption) == -1)
		return nullptr;
	// The array ends with a null entry, so exactly one layer means a first entry that is set and a
	// second that is null.
	if (!next[0] || next[1]) {
		fuse_log(FUSE_LOG_ERR, "fuse-iconv: exactly one next filesystem required\n");
		return nullptr;
	}
	d->next = next[0];
	{
		const char *from = d->opts.from_code ? d->opts.from_code : "UTF-8";
		const char *to = d->opts.to_code ? d->opts.to_code : "";
		// When the to name is empty, the environment's locale stays in force until both converters
		// are open; the end of the block restores the old one.
		std::unique_ptr<EnvironmentCtype> ctype;
		if (!*to)
			ctype = std::make_unique<EnvironmentCtype>();
		// iconv_open takes the destination first. Paths going down are therefore turned from the
		// to_code set into the from_code set, and from_fs below does the reverse.
		d->to_fs = iconv_open(from, to);
		if (d->to_fs == reinterpret_cast<iconv_t>(-1)) {
			fuse_log(FUSE_LOG_ERR, "fuse-iconv: cannot convert from %s to %s\n", to, from);
			return nullptr;
		}
		d->from_fs = iconv_open(to, from);
		if (d->from_fs == reinterpret_cast<iconv_t>(-1)) {
			fuse_log(FUSE_LOG_ERR, "fuse-iconv: cannot convert from %s to %s\n", from, to);
			return nullptr;
		}
	}

	// Starts from slots that convert just their first path, then replaces those that take a second
	// name, hand names back or manage the record.
	fuse_path_operations op = forwardingOperations<PathFirst>(d->next);
	op.readlink = icReadlink;
	op.symlink = icSymlink;
	op.rename = icRename;
	op.link = icLink;
	op.init = icInit;
	op.destroy = icDestroy;
	op.setvolname = icSetvolname;
	op.monitor = icMonitor;
	// The layer below fills either Darwin or plain attribute records, and the readdir wrapper has
	// to match. icFill passes the record on untouched.
	if (fuse_fs_darwin_extensions_enabled(d->next))
		op.readdir = icReaddir<&fuse_fs_readdir_darwin>;
	else
		op.readdir = icReaddir<&fuse_fs_readdir>;
	fuse_fs *fs = fuse_fs_new(&op, sizeof(op), d);
	if (fs) {
		// Ownership moves to the layer only once it exists; if fuse_fs_new fails, the record is
		// freed here.
		owned.release();
		fs->builtin_module = 1;
	}
	return fs;
}

} // namespace orvelfs3

extern "C" {
fuse_module_factory_t fuse_module_iconv_factory = orvelfs3::iconvModuleFactory;
}
