#!/usr/bin/env bash
# The thread tests against a build of kelvo with ThreadSanitizer (in
# check/tsan/), in an R whose process has the runtime preloaded. R itself is
# not instrumented: a report fails the stage when any of its stacks passes
# through kelvo's code, and so does a run that dies. Reports entirely inside
# R are listed but do not count.
#
#   tools/tsan.sh [RESULTS]               the stage; records "tsan"
#   tools/tsan.sh --self-test [RESULTS]   a data race planted in cell_index()'s
#                                         threads must fail the stage; records
#                                         "tsan-self-test"
#
# KELVO_TSAN_TESTS picks the test files (default: those named "threads").
# The build, the canary and the self-test are tools/sanitizer-driver.sh's.
set -u
stage=tsan
dir=tsan
sanitize="-fsanitize=thread -fno-omit-frame-pointer"
planted="data race"
planted_report="WARNING: ThreadSanitizer: data race"
self_test_files="threads-cell-index"
tests=${KELVO_TSAN_TESTS:-threads}
source "$(dirname "$0")/sanitizer-driver.sh"

libtsan=$(g++ -print-file-name=libtsan.so)
runtime_ready() {
  [ -e "$libtsan" ] && return 0
  echo "$stage: the compiler has no ThreadSanitizer runtime ($libtsan)"
  return 1
}

# The shells of R's front-end scripts crash with the runtime preloaded, so
# the R binary is started directly (it reads R_HOME's Renviron itself). R
# goes on after a report, so that one run lists them all; a self-test stops
# at the first (halt_on_error, set by the driver).
rhome=$("$R" RHOME)
sanitized() {
  local work=$1
  shift
  env LD_PRELOAD="$libtsan" KELVO_SANITIZED=1 R_HOME="$rhome" \
    TSAN_OPTIONS="halt_on_error=$halt_on_error:report_signal_unsafe=0:second_deadlock_stack=1:history_size=4" \
    R_PROFILE_USER="$work/profile.R" R_MAKEVARS_USER="$work/Makevars" \
    R_LIBS="$work/lib:$top/.Rlib" R_LIBS_USER="$work/lib:$top/.Rlib" \
    "$rhome/bin/exec/R" --no-echo --no-restore "$@"
}

# Prints every ThreadSanitizer report in log $1 whose text matches $2.
reports_from() {
  awk -v pat="$2" '
    /^WARNING: ThreadSanitizer:/ { block = $0; inside = 1; next }
    inside && /^==================/ { if (block ~ pat) print block "\n"; inside = 0; next }
    inside { block = block "\n" $0 }
    END { if (inside && block ~ pat) print block }' "$1"
}
ours='kelvo[.]so|/src/[a-z_]+[.](cpp|h)'

# A race between two threads must be reported.
prove_canary() {
  local work=$1 log="$1/canary/run.log"
  sanitized "$work" -e "$(canary_call "$work" canary_race 0L)" >"$log" 2>&1
  if [ -z "$(reports_from "$log" canary)" ]; then
    cat "$log"; echo "$stage: the canary race was not reported"; return 1
  fi
}

run_suites() {
  local work=$1 filter=${2:-$tests} log="$1/tests.log" status=0
  rm -f "$work/counts.tsv"
  sees_build "$work" "$log" || { echo "0 1"; return; }
  run_tests "$work" tests/testthat tests "$filter" >>"$log" 2>&1 || status=1
  local passed failed found others
  read -r passed failed < <(counts_of "$work/counts.tsv")
  found=$(reports_from "$log" "$ours")
  others=$(grep -c '^WARNING: ThreadSanitizer:' "$log")
  if [ -n "$found" ]; then
    echo "$stage: ThreadSanitizer report involving kelvo:" >&2
    echo "$found" | head -n 120 >&2
    failed=$((failed + 1))
  elif [ "$others" -gt 0 ]; then
    echo "$stage: $others report(s) inside R only, not counted" >&2
  fi
  if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    tail -n 40 "$log" >&2
    failed=1
  fi
  if [ "$passed" -eq 0 ]; then failed=$((failed + 1)); fi
  echo "$passed $failed"
}

drive "$@"
