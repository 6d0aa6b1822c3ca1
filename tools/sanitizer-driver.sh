# The driver of the memory-checking stages, sourced by tools/sanitizers.sh
# (AddressSanitizer and UndefinedBehaviorSanitizer), tools/tsan.sh
# (ThreadSanitizer) and tools/valgrind.sh (memcheck). A stage:
#
#   1. builds kelvo a second time, from a copy of the sources into
#      check/DIR/lib, with the flags of a private Makevars (R_MAKEVARS_USER),
#      so that the normal build in .Rlib is untouched (valgrind checks the
#      normal build and skips this);
#   2. shows on a throwaway library (tools/canaries.c) that a fault of each
#      kind it looks for fails a run: a stage that cannot see a fault would
#      otherwise pass quietly;
#   3. runs its tests against the build and records "passed failed".
#
# With --self-test, a stage shows that a fault in the package's own code
# fails it: it builds with -DKELVO_PLANT_FAULT=1, which plants a fault of its
# kind in a kernel (src/block_expansion.cpp, src/cell_index_blocks.cpp),
# runs one small test file that reaches the fault, and passes only when the
# stage fails with the report of that fault; the first report ends the run
# (halt_on_error=1). Its result is recorded as DIR-self-test: 1 passed, or
# 1 failed when the fault went unnoticed.
#
# The stage script sets, before sourcing this file:
#   stage          the name recorded in the results file
#   dir            its directory below check/
#   sanitize       the compiler and linker flags of its build ("" for none)
# and defines:
#   runtime_ready              fails, saying why, when the compiler has no
#                              runtime for the stage (or valgrind is missing)
#   sanitized WORK R-ARGS...   runs R (-e EXPR, or --file=F --args ...) with
#                              the stage's runtime, against WORK's build
#   prove_canary WORK          fails unless the canary's faults are reported
#   run_suites WORK [FILTER]   prints "passed failed" of its tests (only the
#                              files matching FILTER when given), logs in
#                              WORK/tests.log
# and for --self-test: planted (what the fault is), planted_report (a regex
# of the report, among those run_suites prints on standard error as counted,
# that shows it was caught) and self_test_files (the test file's name, as a
# filter). Then it calls `drive "$@"`.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
R=${R:-R}
results=""

recorded_as=$stage
halt_on_error=0
record() { [ -n "$results" ] && printf '%s\t%d\t%d\n' "$recorded_as" "$1" "$2" >>"$results"; return 0; }

# The private Makevars of an instrumented build in $1; $2 adds flags.
write_makevars() {
  local work=$1 flags="-g -O1 $sanitize ${2:-}"
  mkdir -p "$work"
  cat >"$work/Makevars" <<MAKEVARS
CFLAGS = $flags
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = $sanitize
MAKEVARS
  # Compilers and shells that R starts (R CMD SHLIB for the test suite's
  # reference libraries) run without the runtime.
  cat >"$work/profile.R" <<'PROFILE'
Sys.unsetenv("LD_PRELOAD")
options(CBoundsCheck = TRUE)
PROFILE
}

# Builds the sources of the checkout into $1/lib with $1's Makevars, on
# every core unless make's job server (or MAKEFLAGS) says otherwise.
build() {
  local work=$1
  case " ${MAKEFLAGS:-}" in
    *" -j"*|*jobserver*) ;;
    *) local MAKEFLAGS="-j${JOBS:-$(nproc)}"; export MAKEFLAGS ;;
  esac
  rm -rf "$work/lib" "$work/pkg" && mkdir -p "$work/lib" "$work/pkg"
  cp -a "$top/DESCRIPTION" "$top/NAMESPACE" "$top/configure" "$top/cleanup" "$top/R" "$top/src" "$top/data" "$work/pkg/"
  rm -f "$work/pkg/src/"*.o "$work/pkg/src/"*.so
  # The test load would need the runtime preloaded; the tests load it instead.
  if ! R_MAKEVARS_USER="$work/Makevars" R_LIBS="$top/.Rlib" "$R" CMD INSTALL --no-test-load \
      --no-multiarch --library="$work/lib" "$work/pkg" >"$work/install.log" 2>&1; then
    cat "$work/install.log"; echo "$stage: the instrumented build failed"; return 1
  fi
}

# Builds tools/canaries.c into $1/canary/canary.so, with $1's Makevars when
# there is one.
build_canary() {
  local work=$1 dir="$1/canary"
  mkdir -p "$dir" && cp "$top/tools/canaries.c" "$dir/"
  local makevars=""
  [ -e "$work/Makevars" ] && makevars="$work/Makevars"
  if ! (cd "$dir" && R_MAKEVARS_USER="$makevars" "$R" CMD SHLIB -o canary.so canaries.c >shlib.log 2>&1); then
    cat "$dir/shlib.log"; echo "$stage: could not build the canary"; return 1
  fi
}

# The R expression that calls canary routine $2 with argument $3.
canary_call() { echo "dyn.load('$1/canary/canary.so'); invisible(.C('$2', $3))"; }

# Fails (printing the log) unless the R run against $1's build sees it.
sees_build() {
  local work=$1 log=$2
  sanitized "$work" -e "stopifnot(normalizePath(find.package('kelvo')) == normalizePath('$work/lib/kelvo'))" \
    >"$log" 2>&1 || { cat "$log" >&2; return 1; }
}

# Runs tools/run-tests.R on test folder $2 against $1's build, adding its
# counts to $1/counts.tsv (or to the file COUNTS names) under name $3; $4
# keeps the matching files.
run_tests() {
  local work=$1
  (cd "$top" && sanitized "$work" --file=tools/run-tests.R --args "$2" "${COUNTS:-$work/counts.tsv}" "$3" ${4:+"$4"})
}

# "passed failed" summed over the lines of a counts file.
counts_of() {
  awk -F'\t' '{p += $2; f += $3} END {print p + 0, f + 0}' "$1" 2>/dev/null || echo "0 0"
}

stage_run() {
  local work="$top/check/$dir" start built end passed failed
  rm -rf "$work" && mkdir -p "$work"
  start=$(date +%s)
  if [ -n "$sanitize" ]; then
    write_makevars "$work"
    build "$work" || { record 0 1; return 1; }
  fi
  build_canary "$work" && prove_canary "$work" || { record 0 1; return 1; }
  built=$(date +%s)
  read -r passed failed < <(run_suites "$work")
  end=$(date +%s)
  echo "$stage: ${sanitize:+build and }canary $((built - start)) s, tests $((end - built)) s"
  echo "$stage: $passed passed, $failed failed"
  record "$passed" "$failed"
  [ "$failed" -eq 0 ]
}

self_test_run() {
  local name=$recorded_as work="$top/check/$recorded_as" start passed failed
  start=$(date +%s)
  rm -rf "$work" && write_makevars "$work" "-DKELVO_PLANT_FAULT=1"
  build "$work" || { record 0 1; return 1; }
  read -r passed failed < <(run_suites "$work" "$self_test_files" 2>"$work/stderr.log")
  local took=$(($(date +%s) - start))
  # The reports that the stage counted are on its standard error.
  if [ "$failed" -gt 0 ] && grep -E -q "$planted_report" "$work/stderr.log"; then
    echo "$name: the planted $planted was reported and failed the stage ($passed passed, $failed failed), $took s"
    record 1 0
    return 0
  fi
  echo "$name: the planted $planted went unnoticed ($passed passed, $failed failed; log in $work), $took s"
  record 0 1
  return 1
}

drive() {
  local self_test=false arg
  for arg in "$@"; do
    case "$arg" in
      --self-test) self_test=true; recorded_as="$dir-self-test"; halt_on_error=1 ;;
      *) results=$arg ;;
    esac
  done
  runtime_ready || { record 0 1; return 1; }
  if $self_test; then self_test_run; else stage_run; fi
}
