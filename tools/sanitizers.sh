#!/usr/bin/env bash
# The test suite and the hardening tests against a build of kelvo with
# AddressSanitizer and UndefinedBehaviorSanitizer (in check/asan/), in an R
# whose malloc is the sanitizer's (the runtime is preloaded). Any sanitizer
# report fails the stage, and so does a run that dies; so does memory that
# kelvo's code allocated and lost in the hardening tests.
#
#   tools/sanitizers.sh [RESULTS]               the stage; records "asan-ubsan"
#   tools/sanitizers.sh --self-test [RESULTS]   an out-of-bounds read planted in
#                                               the block expansion kernel must
#                                               fail the stage; records
#                                               "asan-self-test"
#
# The build, the canary and the self-test are tools/sanitizer-driver.sh's.
set -u
stage=asan-ubsan
dir=asan
sanitize="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
planted="out-of-bounds read"
planted_report="ERROR: AddressSanitizer: heap-buffer-overflow"
self_test_files="block-expansion-call"
source "$(dirname "$0")/sanitizer-driver.sh"

libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
runtime_ready() {
  [ -e "$libasan" ] && [ -e "$libubsan" ] && return 0
  echo "$stage: the compiler has no sanitizer runtime ($libasan, $libubsan)"
  return 1
}

# Leak detection is off unless LEAKS=1: R keeps its memory to the end, and
# the small programs that R's start-up script runs under the same preload
# report leaks of their own. With LEAKS=1 only leaks allocated by kelvo's
# code count (leaks_from).
sanitized() {
  local work=$1
  shift
  env LD_PRELOAD="$libasan $libubsan" KELVO_SANITIZED=1 \
    ASAN_OPTIONS="detect_leaks=${LEAKS:-0}:allocator_may_return_null=1:halt_on_error=1:detect_odr_violation=0:print_summary=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:print_summary=1" \
    R_PROFILE_USER="$work/profile.R" R_MAKEVARS_USER="$work/Makevars" \
    R_LIBS="$work/lib:$top/.Rlib" R_LIBS_USER="$work/lib:$top/.Rlib" \
    "$R" --no-echo --no-restore "$@"
}

reports() { grep -E 'ERROR: AddressSanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer' "$@"; }

# Prints the leak reports in log $1 whose allocation stack passes through
# a library whose path matches $2.
leaks_from() {
  awk -v lib="$2" '
    /^(Direct|Indirect) leak/ { block = $0; inside = 1; next }
    inside && /^$/ { if (block ~ lib) print block "\n"; inside = 0; next }
    inside { block = block "\n" $0 }
    END { if (inside && block ~ lib) print block }' "$1"
}

# An out-of-bounds read and a signed overflow must each end R with a
# report, and a leak must be reported with LEAKS=1.
prove_canary() {
  local work=$1 log="$1/canary/run.log" call status
  for call in 'canary_read_past_end 0L' 'canary_overflow .Machine$integer.max'; do
    sanitized "$work" -e "$(canary_call "$work" ${call% *} "${call#* }"); cat('survived\n')" >"$log" 2>&1
    status=$?
    if [ "$status" -eq 0 ] || ! reports -q "$log"; then
      cat "$log"; echo "$stage: the canary (${call% *}) was not reported (exit $status)"; return 1
    fi
  done
  LEAKS=1 sanitized "$work" -e "$(canary_call "$work" canary_leak 1L)" >"$log" 2>&1
  if [ -z "$(leaks_from "$log" canary)" ]; then
    cat "$log"; echo "$stage: the canary leak was not reported"; return 1
  fi
}

# The suite (the files matching $2 when given) and, for the whole stage,
# the hardening tests, side by side against the one build.
run_suites() {
  local work=$1 filter=${2:-} log="$1/tests.log" status=0 hardening_pid=""
  rm -f "$work/counts.tsv" "$work/counts-hardening.tsv"
  sees_build "$work" "$log" || { echo "0 1"; return; }
  # The hardening tests (gctorture, thousands of failing calls) also look for
  # leaks; R's exit status then reflects leaks of R and its helpers as well,
  # so only the counts and kelvo's own leaks decide.
  if [ -z "$filter" ]; then
    LEAKS=1 COUNTS="$work/counts-hardening.tsv" \
      run_tests "$work" tests/hardening hardening >"$work/hardening.log" 2>&1 &
    hardening_pid=$!
  fi
  run_tests "$work" tests/testthat tests "$filter" >>"$log" 2>&1 || status=1
  if [ -n "$hardening_pid" ]; then
    wait "$hardening_pid"
    grep -q -P '^hardening\t' "$work/counts-hardening.tsv" 2>/dev/null || status=1
    cat "$work/counts-hardening.tsv" >>"$work/counts.tsv" 2>/dev/null
    cat "$work/hardening.log" >>"$log"
  fi
  local passed failed leaks
  read -r passed failed < <(counts_of "$work/counts.tsv")
  leaks=$(leaks_from "$log" 'kelvo[.]so|/src/[a-z_]+[.](cpp|h)')
  if [ -n "$leaks" ]; then
    echo "$stage: memory allocated by kelvo was leaked:" >&2
    echo "$leaks" | head -n 80 >&2
    failed=$((failed + 1))
  fi
  if reports -q "$log"; then
    echo "$stage: sanitizer report:" >&2
    grep -E -B2 -A40 'ERROR: AddressSanitizer|runtime error:' "$log" | head -n 120 >&2
    failed=$((failed + 1))
  elif [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
    # Died without a report and without a failed expectation: still a failure.
    tail -n 40 "$log" >&2
    failed=1
  fi
  echo "$passed $failed"
}

drive "$@"
