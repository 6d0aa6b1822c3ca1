#!/usr/bin/env bash
# Lists the entry points of R that the installed kelvo library calls (its
# undefined dynamic symbols that R's shared library defines) and fails on
# any that tools/non-api-entry-points.txt names: those that current
# R-devel's R CMD check reports as non-API. First shows on two small
# libraries built with R CMD SHLIB (tools/api-canary.c, in check/api-check/)
# that a call outside the API is reported and a library without one passes.
# Records "api-check-self-test" (1 check) and "api-check" (one check per
# entry point of R the library calls: failed when it is non-API).
#
#   tools/api-check.sh [RESULTS] [LIBRARY.so]
set -u
results=${1:-}
top=$(cd "$(dirname "$0")/.." && pwd)
so=${2:-$top/.Rlib/kelvo/libs/kelvo.so}
list="$top/tools/non-api-entry-points.txt"
work="$top/check/api-check"
R=${R:-R}
rm -rf "$work" && mkdir -p "$work"
record() { [ -n "$results" ] && printf '%s\t%d\t%d\n' "$1" "$2" "$3" >>"$results"; return 0; }

rlib="$("$R" RHOME)/lib/libR.so"
grep -v -E '^[[:space:]]*(#|$)' "$list" | sed 's/[[:space:]].*//' | sort -u >"$work/non-api.txt"
if [ -e "$rlib" ]; then
  nm -D --defined-only "$rlib" | awk '{print $NF}' | sed 's/@.*//' | sort -u >"$work/libR.txt"
fi

# The entry points of R that library $1 calls, one a line. Without a shared
# libR to tell R's symbols from the C and C++ libraries', every undefined
# symbol stands in.
r_calls() {
  nm -D --undefined-only "$1" | awk '{print $NF}' | sed 's/@.*//' | sort -u >"$work/undefined.txt"
  if [ -s "$work/libR.txt" ]; then comm -12 "$work/undefined.txt" "$work/libR.txt"
  else cat "$work/undefined.txt"
  fi
}
non_api_calls() { r_calls "$1" | comm -12 - "$work/non-api.txt"; }

self_test() {
  local dir="$work/canary" flagged clean
  mkdir -p "$dir/api" "$dir/non-api"
  cp "$top/tools/api-canary.c" "$dir/api/" && cp "$top/tools/api-canary.c" "$dir/non-api/"
  if ! (cd "$dir/api" && "$R" CMD SHLIB -o canary.so api-canary.c >shlib.log 2>&1) ||
     ! (cd "$dir/non-api" && PKG_CPPFLAGS=-DCALL_NON_API "$R" CMD SHLIB -o canary.so api-canary.c >shlib.log 2>&1); then
    cat "$dir"/*/shlib.log; echo "api-check: could not build the canary libraries"; return 1
  fi
  flagged=$(non_api_calls "$dir/non-api/canary.so" | tr '\n' ' ')
  clean=$(non_api_calls "$dir/api/canary.so" | tr '\n' ' ')
  if [ "$flagged" != "R_UnboundValue Rf_findVarInFrame " ] || [ -n "$clean" ]; then
    echo "api-check: the self-check went wrong: the canary that calls Rf_findVarInFrame and"
    echo "R_UnboundValue was reported for '${flagged}', the one that calls only the API for '${clean}'"
    return 1
  fi
  echo "api-check: self-check: a library calling Rf_findVarInFrame and R_UnboundValue is reported, one calling only the API passes"
}

self_ok=0
if self_test; then record api-check-self-test 1 0; else self_ok=1; record api-check-self-test 0 1; fi

if [ ! -e "$so" ]; then
  echo "api-check: no library at $so (run make install)"; record api-check 0 1; exit 1
fi
calls=$(r_calls "$so")
bad=$(non_api_calls "$so")
n_calls=$(printf '%s\n' "$calls" | grep -c .)
n_bad=$(printf '%s\n' "$bad" | grep -c .)
echo "api-check: ${so#$top/} calls $n_calls entry points of R:"
printf '%s\n' "$calls" | paste -sd ' ' | fold -s -w 100 | sed 's/^/    /'
record api-check "$((n_calls - n_bad))" "$n_bad"
if [ "$n_bad" -gt 0 ]; then
  echo "api-check: $n_bad of them are outside R's API (R-devel's R CMD check reports them):"
  printf '    %s\n' $bad
  exit 1
fi
echo "api-check: none of them is outside R's API"
[ "$self_ok" = 0 ]
