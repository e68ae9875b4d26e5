// The stacking modules built into the library.
#include "ModuleRegistry.h"

namespace orvelfs3 {

const BuiltinModule kBuiltinModules[] = {
	{"subdir", subdirModuleFactory},
	{"iconv", iconvModuleFactory},
	{"threadid", threadidModuleFactory},
	{"volicon", voliconModuleFactory},
};
const size_t kBuiltinModuleCount = sizeof(kBuiltinModules) / sizeof(kBuiltinModules[0]);

} // namespace orvelfs3
