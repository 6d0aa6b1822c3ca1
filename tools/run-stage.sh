#!/usr/bin/env bash
# Runs one stage of the suite (a Makefile target) for tools/run-stages.sh:
# its output into check/logs/STAGE.log, its counts into
# check/counts/STAGE.tsv (a file of its own, so that stages running at the
# same time never write to one file), its exit status and wall-clock seconds
# into check/counts/STAGE.status. Prints one line when it ends.
#
#   tools/run-stage.sh STAGE
set -u
stage=$1
top=$(cd "$(dirname "$0")/.." && pwd)
make=${MAKE:-make}
log="$top/check/logs/$stage.log"
counts="$top/check/counts/$stage.tsv"
mkdir -p "$top/check/logs" "$top/check/counts"
rm -f "$counts"

begin=$(date +%s)
(cd "$top" && "$make" --no-print-directory "$stage" RESULTS="$counts") >"$log" 2>&1
code=$?
secs=$(($(date +%s) - begin))
echo "$code $secs" >"$top/check/counts/$stage.status"
printf '  %-22s %s after %d s\n' "$stage" "$([ "$code" = 0 ] && echo passed || echo FAILED)" "$secs"
exit "$code"
