#!/usr/bin/env bash
# valgrind memcheck over calls of every native entry point
# (tools/valgrind-calls.R) against the normal build in .Rlib. Fails on any
# invalid read or write, use of an uninitialised value or bad free, and when
# a call does not give the outcome it should. First proves on a throwaway
# library that an invalid read does fail the run. Records "valgrind".
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
R=${R:-R}
results=${1:-}
stage=valgrind
work="$top/check/valgrind"
rm -rf "$work" && mkdir -p "$work"
record() { [ -n "$results" ] && printf '%s\t%d\t%d\n' "$stage" "$1" "$2" >>"$results"; return 0; }

if ! command -v valgrind >/dev/null 2>&1; then
  echo "$stage: valgrind is not installed"; record 0 1; exit 1
fi
error_code=42
memcheck="valgrind --tool=memcheck --error-exitcode=$error_code --leak-check=no --track-origins=yes --quiet"
# Known reports of R itself would go here; R 4.2 on this platform has none.
if [ -s "$top/tools/valgrind.supp" ]; then memcheck="$memcheck --suppressions=$top/tools/valgrind.supp"; fi

# The proof: a read past the end of a malloc'd block must end the run with
# valgrind's exit code.
cat >"$work/canary.c" <<'CANARY'
#include <stdlib.h>
void canary_read_past_end(int *out) {
  int *x = malloc(4 * sizeof(int));
  for (int i = 0; i < 4; i++) x[i] = i;
  volatile int i = 4;
  *out = x[i];
  free(x);
}
CANARY
(cd "$work" && "$R" CMD SHLIB -o canary.so canary.c >shlib.log 2>&1) || { cat "$work/shlib.log"; record 0 1; exit 1; }
echo "dyn.load('$work/canary.so'); invisible(.C('canary_read_past_end', 0L))" >"$work/canary.R"
R_LIBS="$top/.Rlib" "$R" -d "$memcheck" --vanilla --slave -f "$work/canary.R" >"$work/canary.log" 2>&1
status=$?
if [ "$status" -ne "$error_code" ] || ! grep -q 'Invalid read' "$work/canary.log"; then
  cat "$work/canary.log"; echo "$stage: the canary's invalid read did not fail the run (exit $status)"
  record 0 1; exit 1
fi

start=$(date +%s)
(cd "$top" && R_LIBS="$top/.Rlib" R_LIBS_USER="$top/.Rlib" "$R" -d "$memcheck" --vanilla --slave \
  -f tools/valgrind-calls.R) >"$work/calls.log" 2>&1
status=$?
end=$(date +%s)
passed=$(sed -n 's/^valgrind calls: \([0-9]*\) checks passed$/\1/p' "$work/calls.log")
passed=${passed:-$(grep -c '^ok ' "$work/calls.log")}
if [ "$status" -ne 0 ]; then
  grep -E -A25 'Invalid (read|write)|uninitialised|Invalid free|Mismatched|Error' "$work/calls.log" | head -n 120
  echo "$stage: failed (exit $status; $error_code means a memcheck report), $((end - start)) s"
  record "$passed" 1; exit 1
fi
echo "$stage: $passed checks passed, no memcheck report, $((end - start)) s"
record "$passed" 0
