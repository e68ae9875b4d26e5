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
  $(pkg-config --cflags --libs orvelfs3) -Wl,-rpath,"$(pkg-config --variable=libdir orvelfs3)"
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
