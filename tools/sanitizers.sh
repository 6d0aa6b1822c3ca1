#!/usr/bin/env bash
# Builds kelvo a second time with AddressSanitizer and UndefinedBehaviorSanitizer
# into .Rlib-asan/ and runs the test suite and the hardening tests against
# it, in an R whose malloc is the sanitizer's (the runtime is preloaded).
# Any sanitizer report fails the stage, and so does a run that dies.
#
#   tools/sanitizers.sh [RESULTS]              the stage; records "asan-ubsan"
#   tools/sanitizers.sh --self-test            proves that a report fails the
#                                              stage: runs it on a scratch copy
#                                              with an out-of-bounds read put in
#
# The normal build is untouched: the flags come from a private Makevars
# (R_MAKEVARS_USER) and the sources are built from a copy.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
stage=asan-ubsan

self_test=false
results=""
for arg in "$@"; do
  case "$arg" in
    --self-test) self_test=true ;;
    *) results=$arg ;;
  esac
done

record() { [ -n "$results" ] && printf '%s\t%d\t%d\n' "$stage" "$1" "$2" >>"$results"; return 0; }

sanitize="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
if [ ! -e "$libasan" ] || [ ! -e "$libubsan" ]; then
  echo "$stage: the compiler has no sanitizer runtime ($libasan, $libubsan)"; record 0 1; exit 1
fi

# Writes the Makevars and the R profile of a sanitizer run into $1.
prepare() {
  local work=$1
  mkdir -p "$work"
  cat >"$work/Makevars" <<MAKEVARS
CFLAGS = -g -O1 $sanitize
CXXFLAGS = -g -O1 $sanitize
CXX17FLAGS = -g -O1 $sanitize
LDFLAGS = $sanitize
MAKEVARS
  # The runtime must be the first library of the R process only: compilers
  # and shells that R starts (R CMD SHLIB for the reference loops) run
  # without it, so it is taken out of the environment once R is up.
  cat >"$work/profile.R" <<'PROFILE'
Sys.unsetenv("LD_PRELOAD")
options(CBoundsCheck = TRUE)
PROFILE
}

# Runs R with the sanitizer runtime preloaded. Leak detection is off unless
# LEAKS=1: R keeps its memory to the end, and the small programs that R's
# start-up script runs under the same preload report leaks of their own.
# With LEAKS=1 only leaks allocated by kelvo's code count (kelvo_leaks).
sanitized() {
  local work=$1
  shift
  env LD_PRELOAD="$libasan $libubsan" KELVO_SANITIZED=1 \
    ASAN_OPTIONS="detect_leaks=${LEAKS:-0}:allocator_may_return_null=1:halt_on_error=1:detect_odr_violation=0:print_summary=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:print_summary=1" \
    R_PROFILE_USER="$work/profile.R" R_MAKEVARS_USER="$work/Makevars" \
    R_LIBS="$work/lib:$top/.Rlib" R_LIBS_USER="$work/lib:$top/.Rlib" \
    "$@"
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

# Builds the package found in $2 into $1/lib.
build() {
  local work=$1 src=$2
  rm -rf "$work/lib" "$work/pkg" && mkdir -p "$work/lib" "$work/pkg"
  cp -a "$src/DESCRIPTION" "$src/NAMESPACE" "$src/R" "$src/src" "$work/pkg/"
  rm -f "$work/pkg/src/"*.o "$work/pkg/src/"*.so
  # The test load would need the runtime preloaded; the tests load it instead.
  if ! R_MAKEVARS_USER="$work/Makevars" R_LIBS="$top/.Rlib" "$R" CMD INSTALL --no-test-load \
      --no-multiarch --library="$work/lib" "$work/pkg" >"$work/install.log" 2>&1; then
    cat "$work/install.log"; echo "$stage: the sanitizer build failed"; return 1
  fi
}

# A deliberate out-of-bounds read and a signed overflow in a throwaway
# library: each must end R with a report, or the run could not see one.
canary() {
  local work=$1 dir="$1/canary"
  mkdir -p "$dir"
  cat >"$dir/canary.c" <<'CANARY'
#include <stdlib.h>
void canary_read_past_end(int *out) {
  int *x = malloc(4 * sizeof(int));
  for (int i = 0; i < 4; i++) x[i] = i;
  volatile int i = 4;
  *out = x[i];
  free(x);
}
void canary_overflow(int *x) { volatile int big = *x; *x = big + 1; }
void canary_leak(int *x) { volatile int *lost = malloc(64 * sizeof(int)); lost[0] = *x; lost = 0; }
CANARY
  if ! (cd "$dir" && R_MAKEVARS_USER="$work/Makevars" "$R" CMD SHLIB -o canary.so canary.c >shlib.log 2>&1); then
    cat "$dir/shlib.log"; echo "$stage: could not build the canary"; return 1
  fi
  local call status
  for call in 'canary_read_past_end", 0L' 'canary_overflow", .Machine$integer.max'; do
    sanitized "$work" "$RSCRIPT" -e "dyn.load('$dir/canary.so'); invisible(.C(\"$call)); cat('survived\n')" \
      >"$dir/run.log" 2>&1
    status=$?
    if [ "$status" -eq 0 ] || ! reports -q "$dir/run.log"; then
      cat "$dir/run.log"; echo "$stage: the canary ($call) was not reported (exit $status)"; return 1
    fi
  done
  LEAKS=1 sanitized "$work" "$RSCRIPT" -e "dyn.load('$dir/canary.so'); invisible(.C('canary_leak', 1L))" \
    >"$dir/leak.log" 2>&1
  if [ -z "$(leaks_from "$dir/leak.log" canary)" ]; then
    cat "$dir/leak.log"; echo "$stage: the canary leak was not reported"; return 1
  fi
}

# Runs the suites against the build in $1; prints "passed failed".
run_suites() {
  local work=$1 counts="$1/counts.tsv" log="$1/tests.log" status=0 dir
  rm -f "$counts" "$log"
  # The runs below must see the instrumented build, not the normal one.
  if ! sanitized "$work" "$RSCRIPT" -e "stopifnot(normalizePath(find.package('kelvo')) == normalizePath('$work/lib/kelvo'))" >"$log" 2>&1; then
    cat "$log" >&2; echo "0 1"; return
  fi
  (cd "$top" && sanitized "$work" "$RSCRIPT" tools/run-tests.R tests/testthat "$counts" tests) \
    >>"$log" 2>&1 || status=1
  # The hardening tests (gctorture, thousands of failing calls) also look for
  # leaks; R's exit status then reflects leaks of R and its helpers as well,
  # so only the counts and kelvo's own leaks decide.
  if [ -d "$top/tests/hardening" ]; then
    (cd "$top" && LEAKS=1 sanitized "$work" "$RSCRIPT" tools/run-tests.R tests/hardening "$counts" hardening) \
      >"$work/hardening.log" 2>&1
    grep -q -P '^hardening\t' "$counts" 2>/dev/null || status=1
    cat "$work/hardening.log" >>"$log"
  fi
  local passed failed
  passed=$(awk -F'\t' '{s += $2} END {print s + 0}' "$counts" 2>/dev/null || echo 0)
  failed=$(awk -F'\t' '{s += $3} END {print s + 0}' "$counts" 2>/dev/null || echo 0)
  [ -n "$passed" ] || passed=0
  [ -n "$failed" ] || failed=0
  local leaks
  leaks=$(leaks_from "$log" 'kelvo[.]so|/src/r_[a-z_]*[.]cpp|cell_aggregation|block_expansion')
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

if $self_test; then
  work="$top/check/asan-self-test"
  rm -rf "$work" && prepare "$work"
  scratch="$work/scratch" && mkdir -p "$scratch"
  cp -a "$top/DESCRIPTION" "$top/NAMESPACE" "$top/R" "$top/src" "$scratch/"
  # One element past the end of the lower bounds, which are a std::vector of
  # exactly n_blocks doubles.
  sed -i 's|^  std::fill(out, out + n_grid, 0.0);|  { volatile double past_end = lower[n_blocks]; (void)past_end; }\n&|' \
    "$scratch/src/block_expansion.cpp"
  grep -q past_end "$scratch/src/block_expansion.cpp" || { echo "self-test: could not plant the bug"; exit 1; }
  build "$work" "$scratch" || exit 1
  read -r passed failed < <(run_suites "$work" 2>"$work/stderr.log")
  if [ "$failed" -gt 0 ] && grep -q 'heap-buffer-overflow' "$work/tests.log"; then
    echo "self-test: the planted out-of-bounds read was reported and failed the stage ($passed passed, $failed failed)"
    exit 0
  fi
  echo "self-test: the planted out-of-bounds read went unnoticed ($passed passed, $failed failed)"
  exit 1
fi

work="$top/check/asan"
rm -rf "$work" && prepare "$work"
start=$(date +%s)
build "$work" "$top" || { record 0 1; exit 1; }
canary "$work" || { record 0 1; exit 1; }
built=$(date +%s)
read -r passed failed < <(run_suites "$work")
end=$(date +%s)
echo "$stage: build $((built - start)) s, tests $((end - built)) s"
echo "$stage: $passed passed, $failed failed"
record "$passed" "$failed"
[ "$failed" -eq 0 ]
