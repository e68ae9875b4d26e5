# Shared by the install tests: a scratch directory, installing the build tree
# and reporting checks.
work=$(mktemp -d)
failures=0
cleanup_steps=()
cleanup() {
  local step
  for step in "${cleanup_steps[@]}"; do eval "$step" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

install_tree() {
  if ! cmake --install "$BUILD_DIR" --prefix "$1" > "$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: cmake --install" >&2
    exit 1
  fi
}

# run_linked PROGRAM ARGS...: runs a program built outside the tree against the
# installed library. A sanitized library needs its runtime loaded first.
run_linked() {
  local runtime
  if readelf -d "$1" "$(readlink -f "$prefix/lib/liborvelfs3.so")" | grep -q 'NEEDED.*libasan'; then
    runtime=$("$CC" -print-file-name=libasan.so)
    LD_PRELOAD=$runtime "$@"
  else
    "$@"
  fi
}

# check DESCRIPTION COMMAND...: runs the command, records a failure.
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "skipped: $*"
  exit 77
}

finish() {
  [ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
}
