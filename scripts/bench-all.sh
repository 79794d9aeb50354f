#!/usr/bin/env bash
# Every comparison benchmark in one run on one machine, and one table of the
# figures and ratios at the end:
#   /health against nginx serving the same answer      (bench-health.sh)
#   POST /pruefen against pgbench running the check's
#   statements, and logins per second                  (bench-check.sh)
#   archives against the local time-stamping authority
#   (rate, latency, the authority alone as reference),
#   and the 1,000-post list page on the seeded database (bench-scale.sh)
# The database-bound parts run once with PostgreSQL's default durability
# (fsync on) and once with fsync off. Run it on an otherwise quiet machine;
# with the defaults it takes about half an hour (seeding dominates).
#   BENCH_DURATION  length of each measurement (default 10s)
#   BENCH_FSYNC     the fsync settings to measure (default "on off")
#   BENCH_ACCOUNTS  accounts of 1,000 posts in the seeded database (default 1000)
#   PRESET          the build to measure (default release)
#   BENCH_QUICK=1   a short trial of the whole script: 2s measurements, one
#                   health round, 5 seeded accounts; its figures mean little
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ -n "${BENCH_QUICK:-}" ]; then
  : "${BENCH_DURATION:=2s}" "${BENCH_ACCOUNTS:=5}" "${BENCH_ROUNDS:=1}"
fi
duration=${BENCH_DURATION:-10s}
fsyncs=${BENCH_FSYNC:-on off}
accounts=${BENCH_ACCOUNTS:-1000}
rounds=${BENCH_ROUNDS:-5}

report=$(mktemp /tmp/postwach-bench-all.XXXXXX)
trap 'rm -f "$report" "$report".*' EXIT
export BENCH_REPORT

log() { echo "== bench-all: $*" >&2; }

BENCH_REPORT=$report.health
log "/health against nginx"
DURATION=$duration ROUNDS=$rounds "$root/scripts/bench-health.sh" >&2
for fsync in $fsyncs; do
  BENCH_REPORT=$report.$fsync
  log "checks and logins, fsync $fsync"
  PG_FSYNC=$fsync DURATION=$duration "$root/scripts/bench-check.sh" >&2
  log "archives and the seeded list page, fsync $fsync"
  PG_FSYNC=$fsync CASES=seeded ACCOUNTS=$accounts POSTS=1000 DURATION=$duration \
    ARCHIVE_DURATION=$duration "$root/scripts/bench-scale.sh" >&2
done

# "key value" lines of one report file.
get() { awk -v k="$2" '$1 == k { $1 = ""; sub(/^ /, ""); print; exit }' "$report.$1" 2>/dev/null; }
source "$root/scripts/bench-lib.sh"

echo
echo "Postwach benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r)," \
  "$(pg_config --version 2>/dev/null || psql --version), ${duration} per measurement"
echo
printf '%-44s %22s\n' "/health, postwach (req/s, 64 connections)" "$(get health health.postwach)"
printf '%-44s %22s\n' "/health, nginx (req/s)" "$(get health health.nginx)"
printf '%-44s %22s\n' "  ratio postwach / nginx" \
  "$(ratio "$(get health health.postwach)" "$(get health health.nginx)")"
echo
header=$(for f in $fsyncs; do printf ' %22s' "fsync $f"; done)
printf '%-44s%s\n' "" "$header"
row() {  # label key-or-function
  local label=$1 f
  shift
  printf '%-44s' "$label"
  for f in $fsyncs; do printf ' %22s' "$("$@" "$f")"; done
  echo
}
value() { get "$2" "$1"; }
check_ratio() { ratio "$(get "$1" check.service)" "$(get "$1" check.pgbench)"; }
archive_ratio() { ratio "$(get "$1" archive.bench_seeded.rate)" "$(get "$1" tsa.rate)"; }
archive_latency() { echo "$(get "$1" archive.bench_seeded.p50) / $(get "$1" archive.bench_seeded.p99)"; }
archive_split() { get "$1" archive.bench_seeded.split | sed 's/db=//; s/,tsa=/ \/ /; s/,pdf=/ \/ /; s/ms//g'; }
row "POST /pruefen through the service (req/s)" value check.service
row "  p50 (ms, 32 connections)" value check.p50
row "  answers other than 200" value check.non2xx
row "pgbench, the check's statements (tx/s)" value check.pgbench
row "  ratio service / pgbench" check_ratio
row "archives (per s, 8 connections)" value archive.bench_seeded.rate
row "  p50 / p99 (ms)" archive_latency
row "  one at a time, p50 (ms)" value archive.bench_seeded.single_p50
row "  per archive: database / TSA / PDF (ms)" archive_split
row "time-stamping authority alone (per s)" value tsa.rate
row "  ratio archives / authority alone" archive_ratio
row "logins (per s, 8 connections, bcrypt)" value login.rate
row "  p50 (ms)" value login.p50
row "list page, 1,000 posts, seeded DB, p50 (ms)" value list.bench_seeded.p50
echo
echo "The service's profile while it answered the checks (share of its own samples):"
for f in $fsyncs; do printf '  fsync %-4s %s\n' "$f" "$(get "$f" check.profile)"; done
