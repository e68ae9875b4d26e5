/*
 * Keeps one process-wide list of modules, which fuse_get_module searches by name, loading a shared
 * library when the name is not listed. An entry's ctr counts its users, and the library record's
 * ctr keeps the library open while its entry is in use. When fuse_put_module brings both to zero,
 * the entry leaves the list and the library is closed, so its factory must not be called after the
 * last put. registryMutex guards the list and the counts, and the internal list helpers rely on
 * their caller holding it.
 */
#include "ModuleRegistry.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "../FatalError.h"

struct fuse_module_so {
	void *handle = nullptr;
	int ctr = 0;
};

struct fuse_module_entry {
	std::string name;
	fuse_module_factory_t factory = nullptr;
	fuse_module_entry *next = nullptr;
	fuse_module_so *so = nullptr;
	int ctr = 0;
};

namespace orvelfs3 {
namespace {

std::mutex &registryMutex()
{
	static std::mutex mutex;
	return mutex;
}

fuse_module_entry *moduleList = nullptr;

fuse_module_entry *findModule(const char *name)
{
	for (fuse_module_entry *m = moduleList; m; m = m->next) {
		if (m->name == name)
			return m;
	}
	return nullptr;
}

bool addModule(const char *name, fuse_module_factory_t factory, fuse_module_so *so)
{
	std::unique_ptr<fuse_module_entry> m(new (std::nothrow) fuse_module_entry);
	if (!m) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate module\n");
		return false;
	}
	try {
		m->name = name;
	} catch (const std::bad_alloc &) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate module name\n");
		return false;
	}
	m->factory = factory;
	m->so = so;
	m->next = moduleList;
	moduleList = m.release();
	return true;
}

void removeModule(fuse_module_entry *gone)
{
	// link points at the pointer that leads to an entry, so removing the head needs no case of its
	// own.
	for (fuse_module_entry **link = &moduleList; *link; link = &(*link)->next) {
		if (*link == gone) {
			*link = gone->next;
			std::unique_ptr<fuse_module_entry> freed(gone);
			return;
		}
	}
}

void registerBuiltinsLocked()
{
	for (size_t i = 0; i < kBuiltinModuleCount; i++) {
		if (!findModule(kBuiltinModules[i].name))
			addModule(kBuiltinModules[i].name, kBuiltinModules[i].factory, nullptr);
	}
}

// A module name is a file-name part, never a path: "/" would let it pick a
// library anywhere.
bool validModuleName(const char *name)
{
	return name[0] != '\0' && !std::strchr(name, '/');
}

fuse_module_entry *loadModule(const char *name)
{
	std::string file;
	std::string symbol;
	try {
		// For the name "xyz" this gives the file libfusemod_xyz.so and the symbol
		// fuse_module_xyz_factory.
		file = std::string("libfusemod_") + name + ".so";
		symbol = std::string("fuse_module_") + name + "_factory";
	} catch (const std::bad_alloc &) {
		fuse_log(FUSE_LOG_ERR, "fuse: memory allocation failed\n");
		return nullptr;
	}
	std::unique_ptr<fuse_module_so> so(new (std::nothrow) fuse_module_so);
	if (!so) {
		fuse_log(FUSE_LOG_ERR, "fuse: failed to allocate module so\n");
		return nullptr;
	}
	// RTLD_NOW makes a library with unresolved functions fail here rather than at their first
	// call.
	so->handle = dlopen(file.c_str(), RTLD_NOW);
	if (!so->handle) {
		fuse_log(FUSE_LOG_ERR, "fuse: dlopen(%s) failed: %s\n", file.c_str(), dlerror());
		return nullptr;
	}
	// The symbol is a variable that holds the factory's address, not the function itself, so it is
	// read through once more. It may hold null, and dlerror then has no message to give.
	auto *slot = static_cast<fuse_module_factory_t *>(dlsym(so->handle, symbol.c_str()));
	if (!slot || !*slot) {
		const char *why = dlerror();
		fuse_log(FUSE_LOG_ERR, "fuse: symbol <%s> not found in module: %s\n", symbol.c_str(),
			 why ? why : "no factory");
		dlclose(so->handle);
		return nullptr;
	}
	// The unique_ptr still owns the record here, so a failed add frees it. It lets go only after
	// the entry is in the list.
	if (!addModule(name, *slot, so.get())) {
		dlclose(so->handle);
		return nullptr;
	}
	so->ctr = 1;
	so.release();
	return findModule(name);
}

} // namespace

void registerBuiltinModules()
{
	std::lock_guard guard(registryMutex());
	registerBuiltinsLocked();
}

fuse_module_factory_t moduleFactory(fuse_module_entry *m)
{
	return m->factory;
}

} // namespace orvelfs3

using namespace orvelfs3;

extern "C" {

struct fuse_module_entry *fuse_get_module(const char *name)
{
	if (!name)
		return nullptr;
	std::lock_guard guard(registryMutex());
	// a built-in is found whether or not an instance was made first
	registerBuiltinsLocked();
	fuse_module_entry *m = findModule(name);
	if (!m) {
		if (!validModuleName(name)) {
			fuse_log(FUSE_LOG_ERR, "fuse: invalid module name: %s\n", name);
			return nullptr;
		}
		m = loadModule(name);
	}
	if (m)
		m->ctr++;
	return m;
}

void fuse_put_module(struct fuse_module_entry *m)
{
	if (!m)
		return;
	std::lock_guard guard(registryMutex());
	if (!m->so) {
		// built-ins stay registered: later instances find them again
		if (m->ctr > 0)
			m->ctr--;
		return;
	}
	if (m->ctr <= 0)
		fatalError("module use count below zero");
	if (--m->ctr > 0)
		return;
	fuse_module_so *so = m->so;
	if (so->ctr <= 0)
		fatalError("module library count below zero");
	if (--so->ctr > 0)
		return;
	// The library's entries go before dlclose, since their factories point into its code. next is
	// read first because removeModule frees the entry.
	for (fuse_module_entry *e = moduleList; e;) {
		fuse_module_entry *next = e->next;
		if (e->so == so)
			removeModule(e);
		e = next;
	}
	dlclose(so->handle);
	std::unique_ptr<fuse_module_so> freed(so);
}

} // extern "C"
