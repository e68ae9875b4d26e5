/* Small helpers shared by the public headers. */
#ifndef ORVELFS3_FUSE_DEFS_H
#define ORVELFS3_FUSE_DEFS_H

#ifdef __cplusplus
#define FUSE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define FUSE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Builds that define FUSE_DARWIN_ENABLE_EXTENSIONS to a non-zero value get
 * the Darwin attribute and statistics records, bound to the "$DARWIN"
 * symbols of the library. */
#ifndef FUSE_DARWIN_ENABLE_EXTENSIONS
#define FUSE_DARWIN_ENABLE_EXTENSIONS 0
#endif

#define FUSE_DARWIN_SYMBOL(name) __asm__(#name "$DARWIN")

#endif
