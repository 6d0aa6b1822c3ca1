#!/usr/bin/env bash
# R CMD check --as-cran on the built tarball, without the manual and without
# checks that need the network. Passes with no ERROR, no WARNING and no NOTE
# other than the one about native routine registration (the entry points are
# found by symbol name on purpose). Records one result in the results file.
set -u
results=${1:-}
top=$(cd "$(dirname "$0")/.." && pwd)
work="$top/check/package"
rm -rf "$work" && mkdir -p "$work"
cd "$work" || exit 1
record() { [ -n "$results" ] && printf 'R-CMD-check\t%d\t%d\n' "$1" "$2" >>"$results"; }
if ! R CMD build --no-manual "$top" >build.log 2>&1; then
  cat build.log; echo "R CMD build failed"; record 0 1; exit 1
fi
tarball=$(ls kelvo_*.tar.gz)
export _R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_RD_VALIDATE_RD2HTML_=false
export _R_CHECK_RD_MATH_RENDERING_=false _R_CHECK_SYSTEM_CLOCK_=0
# No PDF is shipped, so the PDF size check has nothing to compress: `true`
# stands in for qpdf, which this machine lacks (without it --as-cran warns).
export _R_CHECK_DOC_SIZES2_=false R_QPDF=true
R CMD check --as-cran --no-manual "$tarball" >check.log 2>&1
log=kelvo.Rcheck/00check.log
cat "$log" 2>/dev/null || cat check.log
# Timed steps read "... [20s/20s] ERROR"; the status line is checked too.
bad=$(grep -E '\.\.\. (\[[^]]*\] )?(ERROR|WARNING)$' "$log" 2>/dev/null)
grep -q -E '^Status:.*(ERROR|WARNING)' "$log" 2>/dev/null && bad="$bad status"
notes=$(grep -E '\.\.\. (\[[^]]*\] )?NOTE$' "$log" 2>/dev/null | grep -v -E 'checking compiled code')
# The one NOTE allowed is the one from the compiled-code check, and only when
# all it says is that routines are not registered.
if grep -q -E 'checking compiled code \.\.\. NOTE$' "$log" 2>/dev/null; then
  rest=$(sed -n '/checking compiled code ... NOTE/,/^\* /p' "$log" | sed '1d;$d' | grep -v -x -E \
    "File ‘kelvo/libs/kelvo.so’:|  Found no calls to: ‘R_registerRoutines’, ‘R_useDynamicSymbols’|It is good practice to register native routines and to disable symbol|search\.|See ‘Writing portable packages’ in the ‘Writing R Extensions’ manual\.|\s*")
  [ -n "$rest" ] && notes="$notes compiled-code: $rest"
fi
if ! grep -q '^Status:' "$log" 2>/dev/null || [ -n "$bad$notes" ]; then
  echo "R CMD check: unexpected problems:"; echo "$bad"; echo "$notes"; record 0 1; exit 1
fi
echo "R CMD check: passed"
record 1 0
