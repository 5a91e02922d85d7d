# shellcheck shell=bash
# Helpers shared by scripts/build, scripts/test, scripts/fuzz and .ci/run.
# Sourced, not run: each caller first changes to the checkout's root.

# Installs those of the named Debian packages that are not installed yet
# (through sudo when not root); does nothing when all of them are.
ensure_packages() {
  local need=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
  done
  if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
  fi
}

# Runs every test in python/tests against the libvesk_py.so of build dir $1
# (relative to the checkout's root), with the environment assignments that
# follow (sanitizer runtimes to preload, options). Exits the script when the
# library was not built or a test fails; pytest's "no tests collected" (5) is
# not a failure. A test that hangs ends the run, and the tracebacks of the
# moment are printed.
run_pytest() {
  local lib
  lib=$(find "$PWD/$1" -name 'libvesk_py.so' -print -quit)
  shift
  [ -n "$lib" ] || { echo "libvesk_py.so was not built" >&2; exit 1; }
  local rc=0 hang
  hang=$(dirname "$lib")/pytest-hang.txt
  rm -f "$hang"
  env "$@" VESK_PY_LIB="$lib" PYTHONPATH="$PWD/python" VESK_PY_HANG_REPORT="$hang" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || rc=$?
  if [ -s "$hang" ]; then
    # On standard output too: a log that keeps only one of the two still
    # shows where the test hung.
    { echo "a test hung; every thread's traceback:"; cat "$hang"; } | tee /dev/stderr
  fi
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then exit "$rc"; fi
}
