# shellcheck shell=bash
# Sourced by the stress scripts, as root: installs BUILD into a private prefix
# under a fresh work directory and sets it up with service, volume and image
# directories of its own, so an installed system and other runs beside it are
# left alone (they share only the services' log in /var/log/orvelfs). The
# services are stopped and the work directory removed when the script exits.
#   privateInstall NAME BUILD      sets work, prefix, volumes, images
#   buildExample NAME              compiles examples/NAME.c against it into $work/NAME
#   mounted MOUNTPOINT
#   leftovers                      prints what the run left; false if anything
privateInstall() {
  local name=$1 build=$2 libdir resources
  work=$(mktemp -d "/tmp/orvelfs-$name-XXXXXX")
  chmod 0755 "$work"
  prefix=$work/prefix
  volumes=$work/Volumes
  images=$work/images
  trap privateCleanup EXIT
  cmake --install "$build" --prefix "$prefix" > "$work/install.log" || return 1
  "$prefix/sbin/orvelfs-setup" --identities "$work/identities" --jobs "$work/jobs" --mach-services "$work/mach" \
    --volumes "$volumes" --images "$images" --pid-file "$work/zvlaunchd.pid" > "$work/setup.log" || return 1
  # The installed mount program asks this run's services, not the system's.
  resources=$(find "$prefix" -type d -name Orvelfs.app | head -1)/Contents/Resources/orvelfs.app/Contents/Resources
  mkdir -p "$resources" || return 1
  printf '{"machServices": "%s", "identities": "%s", "volumes": "%s"}\n' "$work/mach" "$work/identities" "$volumes" \
    > "$resources/Environment.json"
}

privateCleanup() {
  grep -o " $volumes/[^ ]*" /proc/self/mountinfo | while read -r m; do umount -l "$m"; done
  # A volume's device goes back to zvdaemon once its module has ended; stopped
  # before that, zvdaemon would leave the device on an image removed below.
  local _
  for _ in $(seq 100); do losetup -a | grep -q " ($images/" || break; sleep 0.1; done
  [ -x "$prefix/sbin/orvelfs-stop" ] && "$prefix/sbin/orvelfs-stop" --pid-file "$work/zvlaunchd.pid" > /dev/null 2>&1
  rm -rf "$work"
}

buildExample() {
  local libdir
  libdir=$(PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name orvelfs3.pc | head -1)") pkg-config --variable=libdir orvelfs3)
  # shellcheck disable=SC2046
  cc -O2 -o "$work/$1" "$(dirname "${BASH_SOURCE[0]}")/../../examples/$1.c" \
    $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs orvelfs3) "-Wl,-rpath,$libdir"
}

mounted() { grep -q " $1 " /proc/self/mountinfo; }

leftovers() {
  local clean=0
  if grep -q " $volumes/" /proc/self/mountinfo; then echo "left mounted:"; grep " $volumes/" /proc/self/mountinfo; clean=1; fi
  if [ -n "$(ls -A "$volumes" 2>/dev/null)" ]; then echo "left mount points:"; ls -l "$volumes"; clean=1; fi
  if losetup -a | grep -q " ($images/"; then echo "left loop devices:"; losetup -a | grep " ($images/"; clean=1; fi
  if [ -n "$(ls -A "$images" 2>/dev/null)" ]; then echo "left images:"; ls -l "$images"; clean=1; fi
  return "$clean"
}
