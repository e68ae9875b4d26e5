#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, checks where the library,
# its links, headers and pkg-config file land, builds an example against the
# installed tree only, and runs it with the fskit backend: the library must
# find the mount program inside the installed bundle through the symbolic
# link the program was linked against.
set -euo pipefail
source "$(dirname "$0")/common.sh"

prefix=$work/prefix
install_tree "$prefix"
bundle=$prefix/lib/orvelfs/Orvelfs.app/Contents

check "the library's real file is in the bundle" \
  test "$(readlink -f "$prefix/lib/liborvelfs3.so")" = "$bundle/Frameworks/liborvelfs3.so.3.17.4"
check "lib/liborvelfs3.so.3 is a link" test -L "$prefix/lib/liborvelfs3.so.3"
check "the soname is liborvelfs3.so.3" \
  grep -q 'SONAME.*\[liborvelfs3.so.3\]' <(readelf -d "$bundle/Frameworks/liborvelfs3.so.3.17.4")
for header in fuse.h fuse_common.h fuse_lowlevel.h fuse_opt.h fuse_buf.h fuse_log.h cuse_lowlevel.h; do
  check "header $header is installed" test -f "$prefix/include/orvelfs3/$header"
done
for program in bin/zv-hdiutil bin/shelfctl sbin/zvlaunchd sbin/orvelfs-setup sbin/orvelfs-stop \
               libexec/orvelfs/LaunchServices/zvdaemon libexec/orvelfs/LaunchServices/zvbroker \
               libexec/orvelfs/XPCServices/zvinstaller libexec/orvelfs/zvfsmodule libexec/orvelfs/zvfsmodule-local \
               libexec/orvelfs/zvfskitd lib/orvelfs/Orvelfs.app/Contents/Resources/orvelfs.app/Contents/MacOS/orvelfs; do
  check "$program is an installed program" test -x "$prefix/$program"
done

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
check "pkg-config knows the version" test "$(pkg-config --modversion orvelfs3)" = 3.17.4
# Strict C11 against the installed headers only: the source tree is not on the path.
# shellcheck disable=SC2046
check "hello builds against the installed tree" \
  "$CC" -std=c11 -Wall -Werror -o "$work/hello" "$SOURCE_DIR/examples/hello.c" \
  $(pkg-config --cflags --libs orvelfs3)
# Without a run path of its own, the loader would pick whichever installation it knows.
check "and runs the installed library, which pkg-config's flags name" \
  grep -qF "liborvelfs3.so.3 => $prefix/lib/liborvelfs3.so.3" <(ldd "$work/hello")
# The names README.md's table gives a main, each from the header it names alone.
cat > "$work/lowlevel_main.c" <<'C'
#include <orvelfs3/fuse_lowlevel.h>
#include <stddef.h>
static const struct fuse_node_operations ops;
int main(int argc, char *argv[])
{
	struct fuse_arg_vector args = FUSE_ARGS_INIT(argc, argv);
	struct fuse_cmdline_settings cmd;
	if (fuse_parse_cmdline_312(&args, &cmd) != 0)
		return 1;
	if (cmd.print_help) {
		fuse_cmdline_help();
		fuse_lowlevel_help();
	} else if (cmd.print_version) {
		fuse_lowlevel_version();
	} else {
		struct fuse_lowlevel_session *se = fuse_session_new(&args, &ops, sizeof(ops), NULL);
		if (se && fuse_set_signal_handlers(se) == 0 && fuse_session_mount(se, cmd.mountpoint) == 0 &&
		    fuse_daemonize(cmd.foreground) == 0)
			(void)(cmd.single_thread ? fuse_session_loop(se) : fuse_session_loop_mt_312(se, NULL));
		if (se) {
			fuse_remove_signal_handlers(se);
			fuse_session_unmount(se);
			fuse_session_destroy(se);
		}
	}
	fuse_opt_free_args(&args);
	return 0;
}
C
cat > "$work/path_main.c" <<'C'
#include <orvelfs3/fuse.h>
#include <stddef.h>
struct options { char *source; };
static const struct fuse_opt_template table[] = {{"source=%s", offsetof(struct options, source), 0}, FUSE_OPT_END};
static const struct fuse_path_operations ops;
int main(int argc, char *argv[])
{
	struct fuse_arg_vector args = FUSE_ARGS_INIT(argc, argv);
	struct options options = {NULL};
	if (fuse_opt_parse(&args, &options, table, NULL) == -1)
		return 1;
	struct fuse_instance *f = fuse_new_31(&args, &ops, sizeof(ops), NULL);
	if (f && fuse_mount(f, "/nowhere") == 0) {
		if (fuse_daemonize(1) == 0 && fuse_set_signal_handlers(fuse_get_session(f)) == 0) {
			(void)fuse_loop_mt_312(f, NULL);
			fuse_remove_signal_handlers(fuse_get_session(f));
		}
		fuse_unmount(f);
	}
	if (f)
		fuse_destroy(f);
	fuse_opt_free_args(&args);
	return fuse_main(argc, argv, &ops, NULL);
}
C
for main in lowlevel_main path_main; do
  # shellcheck disable=SC2046
  check "a main with the README's names builds from one header ($main.c)" \
    "$CC" -std=c11 -Wall -Werror -o "$work/$main" "$work/$main.c" $(pkg-config --cflags --libs orvelfs3)
done
check "hello links the library by its soname" \
  grep -q 'NEEDED.*\[liborvelfs3.so.3\]' <(readelf -d "$work/hello")
check "hello runs" grep -q "usage:" <(run_linked "$work/hello" --help 2>&1)

# A recording stand-in in place of the mount program; it fails the mount.
program=$bundle/Resources/orvelfs.app/Contents/MacOS/orvelfs
cat > "$program" <<'STANDIN'
#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/arguments"
echo "$_FUSE_COMMFD" > "$(dirname "$0")/commfd"
exit 1
STANDIN
chmod 755 "$program"
mkdir "$work/mnt"
if run_linked "$work/hello" -f -o backend=fskit "$work/mnt" 2> "$work/hello.err"; then
  fail "hello mounted through a stand-in that fails"
fi
check "the library ran the bundle's mount program" test -f "$(dirname "$program")/arguments"
check "with mount and the mount point" \
  test "$(head -1 "$(dirname "$program")/arguments")|$(tail -1 "$(dirname "$program")/arguments")" = "mount|$work/mnt"
check "and a descriptor to answer on" grep -qx '[0-9][0-9]*' "$(dirname "$program")/commfd"
finish
