/* Option parser: one table-driven pass over an argument vector that takes
 * the options a table knows and leaves the rest for the next layer. */
#ifndef ORVELFS3_FUSE_OPT_H
#define ORVELFS3_FUSE_OPT_H

#include <stdint.h>

#include "orvelfs3/fuse_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

/* One row of an option table; a table ends with a row whose pattern is
 * null.
 *
 * Patterns: "name" matches the whole text; "name=" and "name=%fmt" match
 * every text beginning with "name=" and take the rest as the value;
 * "name %fmt" (and "name ") match every text beginning with "name", and
 * take the next argument as the value when the text is just "name".
 *
 * A value row stores into the caller's record at offset: a "%s" value as
 * a new malloc'd copy (the previous one is freed), any other format
 * through sscanf, and a row without a format stores value into the int at
 * offset. A key row (offset FUSE_OPT_OFFSET_KEY) hands value to the
 * processing callback as its key. */
struct fuse_opt_template {
	const char *pattern;
	uint64_t offset;
	int32_t value;
};

/* Offset of a key row: 32 one-bits, zero-extended. */
#define FUSE_OPT_OFFSET_KEY ((uint64_t)4294967295u)

#define FUSE_OPT_KEY(pattern, key) { pattern, FUSE_OPT_OFFSET_KEY, key }
#define FUSE_OPT_END { 0, 0, 0 }

/* Keys with a fixed meaning. */
#define FUSE_OPT_KEY_OPT -1     /* an option no row matches */
#define FUSE_OPT_KEY_NONOPT -2  /* an argument that is not an option */
#define FUSE_OPT_KEY_KEEP -3    /* keep the option, no callback */
#define FUSE_OPT_KEY_DISCARD -4 /* drop the option, no callback */

/* A vector over the caller's own strings (not allocated). */
#define FUSE_ARGS_INIT(argc, argv) { argc, argv, 0 }

/* Processing callback: -1 fails the parse, 0 drops arg, anything else
 * keeps it. outargs is the vector being built; the callback may add to it. */
typedef int (*fuse_opt_proc_t)(void *data, const char *arg, int key, struct fuse_arg_vector *outargs);

/* Parses args against table (and callback proc, which may be null) into
 * data. 0 on success, with args replaced by what was kept (allocated; the
 * old contents are freed when args owned them); -1 with args unchanged. */
int fuse_opt_parse(struct fuse_arg_vector *args, void *data, const struct fuse_opt_template *table,
		   fuse_opt_proc_t proc);

/* Appends a copy of arg; args must be empty or allocated. 0 or -1. */
int fuse_opt_add_arg(struct fuse_arg_vector *args, const char *arg);

/* Inserts a copy of arg at pos (0 <= pos <= argc). 0 or -1. */
int fuse_opt_insert_arg(struct fuse_arg_vector *args, int pos, const char *arg);

/* Appends "," and opt to the malloc'd string *opts (just opt when it is
 * null or empty). 0 or -1. */
int fuse_opt_add_opt(char **opts, const char *opt);

/* As fuse_opt_add_opt, with every "\" and "," of opt escaped by "\". */
int fuse_opt_add_opt_escaped(char **opts, const char *opt);

/* Frees what an allocated vector owns and empties it; null is ignored. */
void fuse_opt_free_args(struct fuse_arg_vector *args);

/* 1 when some row of table matches opt, else 0. */
int fuse_opt_match(const struct fuse_opt_template *table, const char *opt);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif
