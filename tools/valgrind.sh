#!/usr/bin/env bash
# valgrind memcheck over calls of every native entry point
# (tools/valgrind-calls.R) against the normal build in .Rlib. Fails on any
# invalid read or write, use of an uninitialised value or bad free, and when
# a call does not give the outcome it should. Records "valgrind".
#
#   tools/valgrind.sh [RESULTS]
#
# The canary is tools/sanitizer-driver.sh's; there is no second build.
set -u
stage=valgrind
dir=valgrind
sanitize=""
source "$(dirname "$0")/sanitizer-driver.sh"

runtime_ready() {
  command -v valgrind >/dev/null 2>&1 && return 0
  echo "$stage: valgrind is not installed"
  return 1
}

error_code=42
memcheck="valgrind --tool=memcheck --error-exitcode=$error_code --leak-check=no --track-origins=yes --quiet"
# Known reports of R itself would go here; R 4.2 on this platform has none.
if [ -s "$top/tools/valgrind.supp" ]; then memcheck="$memcheck --suppressions=$top/tools/valgrind.supp"; fi

# R under memcheck, against the normal build.
sanitized() {
  shift
  R_LIBS="$top/.Rlib" R_LIBS_USER="$top/.Rlib" "$R" -d "$memcheck" --vanilla --slave "$@"
}

# A read past the end of a malloc'd block must end the run with valgrind's
# exit code.
prove_canary() {
  local work=$1 log="$1/canary/run.log" status
  sanitized "$work" -e "$(canary_call "$work" canary_read_past_end 0L)" >"$log" 2>&1
  status=$?
  if [ "$status" -ne "$error_code" ] || ! grep -q 'Invalid read' "$log"; then
    cat "$log"; echo "$stage: the canary's invalid read did not fail the run (exit $status)"
    return 1
  fi
}

run_suites() {
  local work=$1 log="$1/tests.log" status passed
  (cd "$top" && sanitized "$work" -f tools/valgrind-calls.R) >"$log" 2>&1
  status=$?
  passed=$(sed -n 's/^valgrind calls: \([0-9]*\) checks passed$/\1/p' "$log")
  passed=${passed:-$(grep -c '^ok ' "$log")}
  if [ "$status" -ne 0 ]; then
    grep -E -A25 'Invalid (read|write)|uninitialised|Invalid free|Mismatched|Error' "$log" | head -n 120 >&2
    echo "$stage: R exited with $status ($error_code means a memcheck report)" >&2
    echo "$passed 1"
    return
  fi
  echo "$passed 0"
}

drive "$@"
