#!/usr/bin/env bash
# Runs stages of the suite side by side (the Makefile's `make test` and
# `make check`), each through tools/run-stage.sh: its output into
# check/logs/STAGE.log, its counts into check/counts/STAGE.tsv. Make's job
# server shares JOBS slots (default: every core) between the stages and
# their builds, so no more than JOBS things run at once. At the end the logs
# are shown in the order the stages are named, their counts gathered into
# check/results.tsv in that order, and tools/summarize.R prints the table
# and the closing line "N passed, N failed". Exits non-zero when any stage
# failed, also one that died before it recorded its counts.
#
#   tools/run-stages.sh STAGE... [-- STAGE...]
#
# The stages after -- are the same ones in the order to start them
# (longest first); without it they start in the order named.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
make=${MAKE:-make}

shown=()
started=()
seen_dashes=false
for arg in "$@"; do
  if [ "$arg" = "--" ]; then seen_dashes=true
  elif $seen_dashes; then started+=("$arg")
  else shown+=("$arg")
  fi
done
[ ${#started[@]} -gt 0 ] || started=("${shown[@]}")

logs="$top/check/logs"
counts="$top/check/counts"
results="$top/check/results.tsv"
rm -rf "$logs" "$counts" && mkdir -p "$logs" "$counts" && rm -f "$results"

# Under `make -jN` the stages join that make's job server; otherwise they get
# one of their own with JOBS slots.
jobs=()
case " ${MAKEFLAGS:-}" in
  *jobserver*|*" -j"*) ;;
  *) jobs=("-j${JOBS:-$(nproc)}") ;;
esac

begin=$(date +%s)
how=${jobs[*]:-"the calling make's job server"}
echo "Running ${#shown[@]} stages side by side ($how); logs in check/logs/"
targets=()
for s in "${started[@]}"; do targets+=("stage/$s"); done
(cd "$top" && "$make" --no-print-directory -k "${jobs[@]}" "${targets[@]}")
took=$(($(date +%s) - begin))

status=0
for s in "${shown[@]}"; do
  read -r code secs 2>/dev/null <"$counts/$s.status" || { code=1; secs=0; }
  verdict=passed
  [ "$code" = 0 ] || { verdict=FAILED; status=1; }
  echo
  echo "======== $s: $verdict ($secs s) ========"
  cat "$logs/$s.log" 2>/dev/null
  if [ -s "$counts/$s.tsv" ]; then
    # A stage that failed without a failed count (it died, or its build or
    # canary failed before any test ran) still counts one failure.
    if [ "$code" != 0 ] && ! awk -F'\t' '$3 > 0 {found = 1} END {exit !found}' "$counts/$s.tsv"; then
      printf '%s\t0\t1\n' "$s" >>"$counts/$s.tsv"
    fi
    cat "$counts/$s.tsv" >>"$results"
  else
    printf '%s\t0\t1\n' "$s" >>"$results"
  fi
done

echo
echo "Stage times (wall clock, side by side; $took s in all):"
for s in "${shown[@]}"; do
  read -r code secs 2>/dev/null <"$counts/$s.status" || { code=1; secs=0; }
  printf '  %-22s %5d s%s\n' "$s" "$secs" "$([ "$code" = 0 ] || echo '  FAILED')"
done
echo
Rscript "$top/tools/summarize.R" "$results" || status=1
exit $status
