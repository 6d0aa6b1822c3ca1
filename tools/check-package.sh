#!/usr/bin/env bash
# A build with -Wall -Wextra -Wpedantic that must give no warning about the
# package's own sources (Rcpp's and R's headers are not ours to change), then
# R CMD check --as-cran on the built tarball, without the manual and without
# checks that need the network, which must end in "Status: OK". The check
# installs with R's default flags and keeps the debug information, as
# CRAN's machines do, so that its size check sees what users install.
# Records one result for each in the results file. Works on a copy of the
# sources (in check/package/), so that other stages can read the checkout
# meanwhile.
set -u
results=${1:-}
top=$(cd "$(dirname "$0")/.." && pwd)
work="$top/check/package"
rm -rf "$work" && mkdir -p "$work"
# Builds use every core unless make's job server (or MAKEFLAGS) says otherwise.
case " ${MAKEFLAGS:-}" in
  *" -j"*|*jobserver*) ;;
  *) export MAKEFLAGS="-j${JOBS:-$(nproc)}" ;;
esac
cd "$work" || exit 1
record() { [ -n "$results" ] && printf 'R-CMD-check\t%d\t%d\n' "$1" "$2" >>"$results"; }

mkdir -p "$work/strict-lib" "$work/strict-src"
cp -a "$top/DESCRIPTION" "$top/NAMESPACE" "$top/configure" "$top/cleanup" "$top/R" "$top/src" "$top/data" "$work/strict-src/"
rm -f "$work/strict-src/src/"*.o "$work/strict-src/src/"*.so
printf 'CXX17FLAGS = -g -O2 -Wall -Wextra -Wpedantic\n' >"$work/strict-Makevars"
# The strict build runs beside the check; its verdict is read at the end.
R_MAKEVARS_USER="$work/strict-Makevars" R CMD INSTALL --no-test-load \
  --library="$work/strict-lib" "$work/strict-src" >"$work/strict-build.log" 2>&1 &
strict_pid=$!

strict_verdict() {
  strict_ok=1
  if ! wait "$strict_pid"; then
    cat "$work/strict-build.log"; echo "strict-warnings build failed"; strict_ok=0
  fi
  own_warnings=$(grep -E '^(src/)?[A-Za-z0-9_]+\.(cpp|h):[0-9]+:[0-9]+: warning:' "$work/strict-build.log")
  if [ -n "$own_warnings" ]; then
    echo "compiler warnings in the package's sources:"; echo "$own_warnings"; strict_ok=0
  fi
  [ -n "$results" ] && printf 'strict-warnings\t%d\t%d\n' "$strict_ok" "$((1 - strict_ok))" >>"$results"
  [ "$strict_ok" = 1 ] && echo "strict-warnings build: no warnings in the package's sources"
  return 0
}
if ! R CMD build --no-manual "$top" >build.log 2>&1; then
  cat build.log; echo "R CMD build failed"; record 0 1; strict_verdict; exit 1
fi
tarball=$(ls kelvo_*.tar.gz)
export _R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false
# The peers among the suggested packages are installed where they can be;
# the tests that need one skip without it.
export _R_CHECK_FORCE_SUGGESTS_=false
# No stripping: the installed size is checked as users get it (R's default
# flags, -g -O2), so a library grown by debug information gives its NOTE
# here too.
unset _R_SHLIB_STRIP_ R_STRIP_SHARED_LIB
: >"$work/no-Makevars"
export R_MAKEVARS_USER="$work/no-Makevars"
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
notes=$(grep -E '\.\.\. (\[[^]]*\] )?NOTE$' "$log" 2>/dev/null)
grep -q -x 'Status: OK' "$log" 2>/dev/null || notes="$notes status-not-OK"
if ! grep -q '^Status:' "$log" 2>/dev/null || [ -n "$bad$notes" ]; then
  echo "R CMD check: unexpected problems:"; echo "$bad"; echo "$notes"; record 0 1
  strict_verdict; exit 1
fi
echo "R CMD check: passed"
record 1 0
strict_verdict
[ "$strict_ok" = 1 ]
