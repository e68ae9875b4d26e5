# Sourced by the scripts that mount passthrough_ll through an installed road:
# `installed_road NAME` starts PREFIX's services (private roots below PREFIX
# when it is not /usr/local, as run.sh installed it), builds passthrough_ll
# against PREFIX's library into $work (CFLAGS, default -O2), and sets
# mount_point to a new name NAME in the volumes directory. On exit the file
# system started as $fs_pid is unmounted and the services are stopped again.
# Needs $root (the repository) and $prefix.
installed_road() {
  setup_options=()
  stop_options=()
  volumes=/Volumes
  if [ "$prefix" != /usr/local ]; then
    private=$prefix/var
    setup_options=(--identities "$private/identities" --jobs "$private/jobs" --mach-services "$private/mach"
                   --volumes "$private/Volumes" --images "$private/images" --pid-file "$private/zvlaunchd.pid")
    stop_options=(--pid-file "$private/zvlaunchd.pid")
    volumes=$private/Volumes
  fi
  mount_point=$volumes/$1
  work=$(mktemp -d)
  fs_pid=
  trap installed_road_cleanup EXIT
  "$prefix/sbin/orvelfs-setup" "${setup_options[@]}" > /dev/null
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  # shellcheck disable=SC2046
  cc ${CFLAGS:--O2} -o "$work/passthrough_ll" "$root/examples/passthrough_ll.c" $(pkg-config --cflags --libs orvelfs3) \
    -Wl,-rpath,"$(pkg-config --variable=libdir orvelfs3)"
}

# Mounts passthrough_ll in the foreground on $mount_point, mirroring SOURCE, with any
# further OPTIONS before the mount point; its pid in $fs_pid, its output in
# $work/fs.log. Returns once the volume is mounted; exits when it does not mount.
installed_road_mount() {
  local source=$1
  shift
  "$work/passthrough_ll" -f "$@" -o backend=fskit -o source="$source" "$mount_point" 2> "$work/fs.log" &
  fs_pid=$!
  for _ in $(seq 600); do
    grep -q " $mount_point " /proc/self/mountinfo && return 0
    kill -0 "$fs_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/fs.log" >&2
  echo "$(basename "$0"): the road did not mount" >&2
  exit 1
}

installed_road_cleanup() {
  if [ -n "$fs_pid" ]; then umount "$mount_point" 2>/dev/null || true; wait "$fs_pid" 2>/dev/null || true; fi
  "$prefix/sbin/orvelfs-stop" "${stop_options[@]}" > /dev/null || true
  rmdir "$mount_point" 2>/dev/null || true
  rm -rf "$work"
}
