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

# Copies its standard input to standard output and to standard error, once
# when both are one file (a log that keeps both, a terminal): a log that
# keeps only one of the two still holds it. It writes to the descriptors the
# shell holds and opens neither stream anew: reopening /dev/stderr (as
# `tee /dev/stderr` does) truncates a log that both streams go to
# (`> ci.log 2>&1`), and with it everything the run wrote there before.
to_both() {
  local text
  text=$(cat; echo .)
  text=${text%.}
  printf '%s' "$text"
  if ! [ /dev/stdout -ef /dev/stderr ]; then printf '%s' "$text" >&2; fi
}

# Runs every test in python/tests against the libvesk_py.so of build dir $1
# (relative to the checkout's root), with the environment assignments that
# follow (sanitizer runtimes to preload, options). Exits the script when the
# library was not built, a test fails or a process of the run left a
# sanitizer's report; pytest's "no tests collected" (5) is not a failure. A
# test that hangs ends the run, and the tracebacks of the moment are printed.
# A sanitizer writes its reports where pytest's capture of standard error
# cannot swallow them. A report that appears during a test, whichever
# process of the run wrote it (pytest's, a child it started, a child forked
# from either), fails that test (python/tests/conftest.py looks after each
# test). When the run fails the reports are printed, each with the tests
# during which it appeared, and the test each pytest process was in when it
# ended.
run_pytest() {
  local lib
  lib=$(find "$PWD/$1" -name 'libvesk_py.so' -print -quit)
  shift
  [ -n "$lib" ] || { echo "libvesk_py.so was not built" >&2; exit 1; }
  local rc=0 dir hang running seen
  dir=$(dirname "$lib")
  hang=$dir/pytest-hang.txt
  # Each pytest process (a test may start one of its own) writes the test it
  # is in to $running.<pid>, and removes that file as its session ends.
  running=$dir/pytest-running
  # Each pytest process adds a line to $seen for each report that appeared
  # during one of its tests: the report's file name, then the test.
  seen=$dir/pytest-reports-seen
  rm -f "$hang" "$running".* "$seen" "$dir"/sanitizer-*.*
  # Every sanitizer's reports go to $dir/sanitizer-<name>.<pid>, the
  # sanitizer adding the pid, appended to the options the caller gave or the
  # environment holds (.ci/run exports UBSAN_OPTIONS). Set for all three
  # whichever the run loads: a runtime that is not there never reads its
  # variable, and one prefix per sanitizer keeps two runtimes of one process
  # (AddressSanitizer's and UndefinedBehaviorSanitizer's) from truncating
  # each other's file.
  local name assignment options logs=()
  for name in ASAN TSAN UBSAN; do
    options=$(printenv "${name}_OPTIONS" || true)
    for assignment in "$@"; do
      case $assignment in "${name}_OPTIONS="*) options=${assignment#*=} ;; esac
    done
    logs+=("${name}_OPTIONS=${options:+$options:}log_path=$dir/sanitizer-${name,,}")
  done
  env "$@" "${logs[@]}" VESK_PY_LIB="$lib" PYTHONPATH="$PWD/python" VESK_PY_HANG_REPORT="$hang" \
    VESK_PY_RUNNING_TEST="$running" VESK_PY_SANITIZER_LOGS="$dir/sanitizer-" VESK_PY_REPORTS_SEEN="$seen" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests || rc=$?
  local failed=0 file ended=0 reported=0 report test during
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then failed=1; fi
  if [ -s "$hang" ]; then
    { echo; echo "a test hung; every thread's traceback:"; cat "$hang"; } | to_both
  fi
  for file in "$running".*; do
    if [ -s "$file" ]; then ended=1; fi
  done
  for file in "$dir"/sanitizer-*.*; do
    if [ -s "$file" ]; then reported=1; fi
  done
  # A pytest process that was ended leaves its file; a failed test alone
  # leaves nothing to print, pytest has said it all.
  if { [ "$failed" -eq 1 ] && [ "$ended" -eq 1 ]; } || [ "$reported" -eq 1 ]; then
    # The empty line ends pytest's line of dots, which a process that was
    # ended leaves open.
    {
      echo
      if [ "$failed" -eq 0 ]; then echo "the tests passed, but a process of the run left a sanitizer's report, which fails the run"; fi
      for file in "$running".*; do
        if [ -s "$file" ]; then echo "pytest process ${file##*.} ended during $(cat "$file")"; fi
      done
      for file in "$dir"/sanitizer-*.*; do
        if [ -s "$file" ]; then
          # The tests that saw it, innermost first: a pytest run by a test
          # sees it before the pytest that runs that test.
          during=
          if [ -f "$seen" ]; then
            while read -r report test; do
              if [ "$report" = "${file##*/}" ]; then during+="${during:+, within }$test"; fi
            done <"$seen"
          fi
          echo "${file##*/}, the report of process ${file##*.}${during:+, which appeared during $during}:"
          cat "$file"
        fi
      done
    } | to_both
  fi
  if [ "$failed" -eq 0 ] && [ "$reported" -eq 1 ]; then rc=1 failed=1; fi
  if [ "$failed" -eq 1 ]; then exit "$rc"; fi
}
