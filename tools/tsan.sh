#!/usr/bin/env bash
# Builds kelvo a second time with ThreadSanitizer into check/tsan/ and runs
# the thread tests against it, in an R whose process has the sanitizer
# runtime preloaded. R itself is not instrumented; a report fails the stage
# when any of its stacks passes through kelvo's code, and so does a run that
# dies. Reports entirely inside R are listed but do not count.
#
#   tools/tsan.sh [RESULTS]          the stage; records "tsan"
#   tools/tsan.sh --self-test        proves that a race fails the stage: runs
#                                    it on a scratch copy with a race put in
#
# The normal build is untouched: the flags come from a private Makevars
# (R_MAKEVARS_USER) and the sources are built from a copy.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
R=${R:-R}
stage=tsan
tests=${KELVO_TSAN_TESTS:-threads}

self_test=false
results=""
for arg in "$@"; do
  case "$arg" in
    --self-test) self_test=true ;;
    *) results=$arg ;;
  esac
done

record() { [ -n "$results" ] && printf '%s\t%d\t%d\n' "$stage" "$1" "$2" >>"$results"; return 0; }

sanitize="-fsanitize=thread -fno-omit-frame-pointer"
libtsan=$(g++ -print-file-name=libtsan.so)
if [ ! -e "$libtsan" ]; then
  echo "$stage: the compiler has no ThreadSanitizer runtime ($libtsan)"; record 0 1; exit 1
fi
# The shells of R's front-end scripts crash with the runtime preloaded, so
# the R binary is started directly (it reads R_HOME's Renviron itself).
rhome=$("$R" RHOME)

prepare() {
  local work=$1
  mkdir -p "$work"
  cat >"$work/Makevars" <<MAKEVARS
CFLAGS = -g -O1 $sanitize
CXXFLAGS = -g -O1 $sanitize
CXX17FLAGS = -g -O1 $sanitize
LDFLAGS = $sanitize
MAKEVARS
  # Compilers and shells that R starts run without the runtime.
  cat >"$work/profile.R" <<'PROFILE'
Sys.unsetenv("LD_PRELOAD")
PROFILE
}

# Runs R (arguments as for R: -e EXPR, or --file=FILE --args ...).
sanitized() {
  local work=$1
  shift
  env LD_PRELOAD="$libtsan" KELVO_SANITIZED=1 R_HOME="$rhome" \
    TSAN_OPTIONS="halt_on_error=0:report_signal_unsafe=0:second_deadlock_stack=1:history_size=4" \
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
ours='kelvo[.]so|/src/[a-z_]+[.](cpp|h)|canary'

build() {
  local work=$1 src=$2
  rm -rf "$work/lib" "$work/pkg" && mkdir -p "$work/lib" "$work/pkg"
  cp -a "$src/DESCRIPTION" "$src/NAMESPACE" "$src/R" "$src/src" "$work/pkg/"
  rm -f "$work/pkg/src/"*.o "$work/pkg/src/"*.so
  if ! R_MAKEVARS_USER="$work/Makevars" R_LIBS="$top/.Rlib" "$R" CMD INSTALL --no-test-load \
      --no-multiarch --library="$work/lib" "$work/pkg" >"$work/install.log" 2>&1; then
    cat "$work/install.log"; echo "$stage: the ThreadSanitizer build failed"; return 1
  fi
}

# A deliberate race in a throwaway library: it must be reported, or the run
# could not see one.
canary() {
  local work=$1 dir="$1/canary"
  mkdir -p "$dir"
  cat >"$dir/canary.c" <<'CANARY'
#include <pthread.h>
static int shared;
static void *bump(void *arg) { (void)arg; for (int i = 0; i < 1000; i++) shared++; return 0; }
void canary_race(int *out) {
  pthread_t a, b;
  pthread_create(&a, 0, bump, 0);
  pthread_create(&b, 0, bump, 0);
  pthread_join(a, 0);
  pthread_join(b, 0);
  *out = shared;
}
CANARY
  if ! (cd "$dir" && R_MAKEVARS_USER="$work/Makevars" "$R" CMD SHLIB -o canary.so canary.c >shlib.log 2>&1); then
    cat "$dir/shlib.log"; echo "$stage: could not build the canary"; return 1
  fi
  sanitized "$work" -e "dyn.load('$dir/canary.so'); invisible(.C('canary_race', 0L))" \
    >"$dir/run.log" 2>&1
  if [ -z "$(reports_from "$dir/run.log" canary)" ]; then
    cat "$dir/run.log"; echo "$stage: the canary race was not reported"; return 1
  fi
}

# Runs the thread tests against the build in $1; prints "passed failed".
run_suites() {
  local work=$1 counts="$1/counts.tsv" log="$1/tests.log" status=0
  rm -f "$counts" "$log"
  if ! sanitized "$work" -e "stopifnot(normalizePath(find.package('kelvo')) == normalizePath('$work/lib/kelvo'))" >"$log" 2>&1; then
    cat "$log" >&2; echo "0 1"; return
  fi
  (cd "$top" && sanitized "$work" --file=tools/run-tests.R --args tests/testthat "$counts" tests "$tests") \
    >>"$log" 2>&1 || status=1
  local passed failed
  passed=$(awk -F'\t' '{s += $2} END {print s + 0}' "$counts" 2>/dev/null || echo 0)
  failed=$(awk -F'\t' '{s += $3} END {print s + 0}' "$counts" 2>/dev/null || echo 0)
  [ -n "$passed" ] || passed=0
  [ -n "$failed" ] || failed=0
  local found others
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

if $self_test; then
  work="$top/check/tsan-self-test"
  rm -rf "$work" && prepare "$work"
  scratch="$work/scratch" && mkdir -p "$scratch"
  cp -a "$top/DESCRIPTION" "$top/NAMESPACE" "$top/R" "$top/src" "$scratch/"
  # Every thread of the row kernel counts what it saw into the first
  # thread's report instead of its own.
  sed -i '0,/SumReport& mine = seen\[static_cast<std::size_t>(t)\].report;/s//SumReport\& mine = seen[0].report; (void)t;/' \
    "$scratch/src/cell_aggregation.cpp"
  grep -q 'mine = seen\[0\].report' "$scratch/src/cell_aggregation.cpp" || { echo "self-test: could not plant the race"; exit 1; }
  build "$work" "$scratch" || exit 1
  read -r passed failed < <(run_suites "$work" 2>"$work/stderr.log")
  if [ "$failed" -gt 0 ] && grep -q 'WARNING: ThreadSanitizer: data race' "$work/tests.log"; then
    echo "self-test: the planted race was reported and failed the stage ($passed passed, $failed failed)"
    exit 0
  fi
  echo "self-test: the planted race went unnoticed ($passed passed, $failed failed)"
  exit 1
fi

work="$top/check/tsan"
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
