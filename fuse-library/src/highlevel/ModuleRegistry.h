// The process's stacking modules: the built-in ones and those loaded from
// "libfusemod_<name>.so". One process-wide mutex guards it.
#pragma once

#include "orvelfs3/fuse.h"

namespace orvelfs3 {

// Registers the built-in modules once per process (and again after the last
// instance gave every entry back, so they stay findable).
void registerBuiltinModules();

fuse_module_factory_t moduleFactory(fuse_module_entry *m);

fuse_fs *subdirModuleFactory(fuse_arg_vector *args, fuse_fs *next[]);
fuse_fs *iconvModuleFactory(fuse_arg_vector *args, fuse_fs *next[]);
fuse_fs *threadidModuleFactory(fuse_arg_vector *args, fuse_fs *next[]);
fuse_fs *voliconModuleFactory(fuse_arg_vector *args, fuse_fs *next[]);

// The built-in modules' names and factories, in help order.
struct BuiltinModule {
	const char *name;
	fuse_module_factory_t factory;
};
extern const BuiltinModule kBuiltinModules[];
extern const size_t kBuiltinModuleCount;

} // namespace orvelfs3
