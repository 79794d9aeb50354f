#!/usr/bin/env bash
# Scale benchmark: one account's pages and actions on a database that holds
# only that account (1 x POSTS posts), then on one seeded with ACCOUNTS x
# POSTS posts by scripts/seed-scale.sql, in one run against the local
# development TSA. For each database it prints the p50 (wrk, one
# connection) of the list page, the detail page, a participant change, an
# archive and a check; EXPLAIN ANALYZE of the list query and of every
# per-submission query; and archive throughput (wrk, 2 threads, 8
# connections, distinct submissions) with p50/p99 and the split of the
# archive's time into database, TSA and PDF (the response's Server-Timing).
# It ends with the seeded/empty ratio of each p50. Not part of the test run:
# seeding a million posts takes minutes.
#   DURATION of a latency measurement (default 10s), ARCHIVE_DURATION of an
#   archive measurement (default 5s), ACCOUNTS and POSTS (default 1000 each),
#   PG_FSYNC (default on), PRESET of the build to measure (default release),
#   CASES (default "empty seeded": which databases to measure)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
duration=${DURATION:-10s}
archive_duration=${ARCHIVE_DURATION:-5s}
accounts=${ACCOUNTS:-1000}
posts=${POSTS:-1000}
cases=${CASES:-empty seeded}
password=geheim123
source "$root/scripts/bench-lib.sh"
bin="$root/build/$preset"
bench_build postwach devtsa
bench_workdir bench-scale

conninfo=$(bench_cluster)
tsa_port=$(free_port)
"$bin/tools/devtsa/devtsa" "$work/devtsa" "$tsa_port" 2>"$work/devtsa.log" &
bench_pids+=($!)

# Lua for wrk: a POST with a fixed URL-encoded body.
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = os.getenv("BODY")
LUA
# Lua for wrk: archives of distinct submissions (IDS, one per line, from
# OFFSET on; each thread takes every THREADS-th), summing Server-Timing.
cat > "$work/archive.lua" <<'LUA'
local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("tid", #threads - 1)
end
function init(args)
  ids = {}
  for line in io.lines(os.getenv("IDS")) do ids[#ids + 1] = line end
  offset = tonumber(os.getenv("OFFSET") or "0")
  step = tonumber(os.getenv("THREADS") or "1")
  counter, n, db, tsa, pdf, failed = 0, 0, 0, 0, 0, 0
end
function request()
  local i = offset + counter * step + tid
  counter = counter + 1
  return wrk.format("POST", "/veroeffentlichen",
    {["Content-Type"] = "application/x-www-form-urlencoded", ["Cookie"] = os.getenv("COOKIE")},
    "submission_id=" .. ids[(i % #ids) + 1])
end
function response(status, headers, body)
  local timing = headers["Server-Timing"]
  if status ~= 200 or not timing then failed = failed + 1 return end
  n = n + 1
  db = db + tonumber(timing:match("db;dur=([%d%.]+)"))
  tsa = tsa + tonumber(timing:match("tsa;dur=([%d%.]+)"))
  pdf = pdf + tonumber(timing:match("pdf;dur=([%d%.]+)"))
end
function done(summary, latency, requests)
  local sn, sdb, stsa, spdf, sfailed = 0, 0, 0, 0, 0
  for _, t in ipairs(threads) do
    sn = sn + t:get("n"); sdb = sdb + t:get("db"); stsa = stsa + t:get("tsa")
    spdf = spdf + t:get("pdf"); sfailed = sfailed + t:get("failed")
  end
  if sn > 0 then
    io.write(string.format("SPLIT archives=%d failed=%d db=%.2fms tsa=%.2fms pdf=%.2fms\n",
      sn, sfailed, sdb / sn, stsa / sn, spdf / sn))
  end
  io.write(string.format("P99 %.2fms\n", latency:percentile(99) / 1000))
end
LUA

declare -A result
measure() {  # label case wrk-args...
  local label=$1 name=$2
  shift 2
  wrk -t1 -c1 -d"$duration" --latency "$@" > "$work/wrk.txt"
  if grep -q "Non-2xx" "$work/wrk.txt"; then
    echo "$label: non-2xx answers" >&2
    cat "$work/wrk.txt" >&2
  fi
  result[$name,$label]=$(wrk_p50 "$work/wrk.txt")
  printf '  %-22s p50 %8s ms  (%s req/s)\n' "$label" "${result[$name,$label]}" \
    "$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")"
}

explain() {  # db label sql
  echo "  -- $2"
  psql "$1" -XAtc "EXPLAIN (ANALYZE, BUFFERS) $3" |
    grep -E "Scan|Join|Execution Time|Sort Key|Index Cond" | sed 's/^/     /'
}

run_case() {  # name accounts
  local name=$1 n_accounts=$2
  echo "== $name database: $n_accounts account(s) x $posts posts" >&2
  psql "$conninfo" -qc "CREATE DATABASE $name"
  local db=${conninfo/dbname=postgres/dbname=$name}
  local port
  port=$(free_port)
  bench_service "$port" "$db" \
    TSA_URL="http://127.0.0.1:$tsa_port/tsr" DOSSIER_DIR="$work/$name/dossiers" \
    ASSET_DIR="$work/$name/assets"
  local started=$SECONDS
  psql "$db" -q -v accounts="$n_accounts" -v posts="$posts" -v password="$password" \
    -f "$root/scripts/seed-scale.sql" >/dev/null
  echo "  seeded in $((SECONDS - started)) s: $(psql "$db" -XAtc "SELECT (SELECT count(*) FROM submission) || ' submissions, ' || (SELECT count(*) FROM finding) || ' findings, ' || (SELECT count(*) FROM participant) || ' participants, ' || (SELECT count(*) FROM asset) || ' assets, ' || (SELECT count(*) FROM evidence_package) || ' packages'")" >&2

  local url="http://127.0.0.1:$port"
  local token
  token=$(curl -s -D - -o /dev/null "$url/login" --data "email=seed-1%40example.de&password=$password" |
    sed -n 's/^Set-Cookie: postwach_session=\([0-9a-f]*\);.*/\1/p')
  [ -n "$token" ] || { echo "login failed" >&2; exit 1; }
  local cookie="postwach_session=$token"
  local account submission participant
  account=$(psql "$db" -XAtc "SELECT md5('account-1')::uuid")
  # A submission with participants, an image and findings: the fullest detail page.
  submission=$(psql "$db" -XAtc "SELECT s.id FROM submission s JOIN participant p ON p.submission_id = s.id
    JOIN asset a ON a.submission_id = s.id WHERE s.account_id = '$account' AND s.status = 'checked' LIMIT 1")
  participant=$(psql "$db" -XAtc "SELECT id FROM participant WHERE submission_id = '$submission' ORDER BY created_at LIMIT 1")
  psql "$db" -XAtc "SELECT id FROM submission WHERE account_id = '$account' AND status = 'checked' AND id <> '$submission' ORDER BY created_at" > "$work/$name.ids"

  # Warm-up, then the measurements.
  wrk -t1 -c1 -d2s -H "Cookie: $cookie" "$url/beitraege" >/dev/null
  measure "list (first page)" "$name" -H "Cookie: $cookie" "$url/beitraege"
  # A caption search that finds one post of the account's, and one that
  # finds all of them (the count reads every match).
  measure "search (one match)" "$name" -H "Cookie: $cookie" "$url/beitraege?q=Seed-Beitrag+47%3A"
  measure "search (every post)" "$name" -H "Cookie: $cookie" "$url/beitraege?q=Alltagstest"
  # Two letters: no trigram to look up, every post of the account is read.
  measure "search (two letters)" "$name" -H "Cookie: $cookie" "$url/beitraege?q=zz"
  measure "detail" "$name" -H "Cookie: $cookie" "$url/beitraege/$submission"
  BODY="vorgegeben=on&freigegeben=on" measure "participant change" "$name" -H "Cookie: $cookie" \
    -s "$work/post.lua" "$url/beitraege/$submission/beteiligte/$participant/aktualisieren"
  # The plans while the account still holds its 1,000 posts (checks add more).
  echo "  EXPLAIN ANALYZE:" >&2
  {
    explain "$db" "ListSubmissionsForAccount" "SELECT s.id, s.account_id, s.platform, s.post_type, s.caption, s.status, s.created_at, s.updated_at, c.finding_count, c.severity_rank FROM submission s CROSS JOIN LATERAL (SELECT COUNT(f.id) AS finding_count, COALESCE(MAX(CASE f.severity WHEN 'hoch' THEN 3 WHEN 'mittel' THEN 2 WHEN 'niedrig' THEN 1 ELSE 0 END), 0) AS severity_rank FROM finding f WHERE f.submission_id = s.id AND NOT EXISTS (SELECT 1 FROM finding f2 WHERE f2.supersedes = f.id)) c WHERE s.account_id = '$account' ORDER BY s.created_at DESC"
    explain "$db" "GetSubmission" "SELECT id, account_id, platform, post_type, caption, status, created_at, updated_at FROM submission WHERE id = '$submission'"
    explain "$db" "ListCurrentFindings" "SELECT f.id, f.submission_id, f.extraction_id, f.rule_id, f.rule_version, f.severity, f.title, f.fix, f.sources, f.created_at FROM finding f WHERE f.submission_id = '$submission' AND NOT EXISTS (SELECT 1 FROM finding f2 WHERE f2.supersedes = f.id) ORDER BY f.created_at"
    explain "$db" "ListParticipants" "SELECT * FROM participant WHERE submission_id = '$submission' ORDER BY created_at"
    explain "$db" "GetParticipant" "SELECT * FROM participant WHERE id = '$participant'"
    explain "$db" "ListAssetsForSubmission" "SELECT * FROM asset WHERE submission_id = '$submission' ORDER BY created_at"
    explain "$db" "GetLatestAssetForSubmission" "SELECT * FROM asset WHERE submission_id = '$submission' AND purpose = 'initial' ORDER BY created_at DESC LIMIT 1"
    explain "$db" "GetLatestExtraction" "SELECT * FROM extraction WHERE submission_id = '$submission' ORDER BY created_at DESC LIMIT 1"
    explain "$db" "GetLatestEvidencePackage" "SELECT * FROM evidence_package WHERE submission_id = '$submission' ORDER BY created_at DESC LIMIT 1"
  } >&2
  BODY="platform=instagram&post_type=feed&consideration=bezahlt&caption=Mein+neuer+Rucksack%2C+Link+in+Bio" \
    measure "check" "$name" -H "Cookie: $cookie" -s "$work/post.lua" "$url/pruefen"
  local total
  total=$(wc -l < "$work/$name.ids")
  IDS="$work/$name.ids" OFFSET=0 THREADS=1 COOKIE="$cookie" duration=$archive_duration \
    measure "archive" "$name" -s "$work/archive.lua" "$url/"
  local used=$(( $(awk '/requests in/ {print $1}' "$work/wrk.txt") + 1 ))

  echo "  archive throughput (2 threads, 8 connections, $archive_duration):" >&2
  IDS="$work/$name.ids" OFFSET=$used THREADS=8 COOKIE="$cookie" \
    wrk -t2 -c8 -d"$archive_duration" --latency -s "$work/archive.lua" "$url/" > "$work/wrk.txt"
  local done_archives
  done_archives=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  printf '    %s archives/s, p50 %s ms, %s\n' "$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")" \
    "$(wrk_p50 "$work/wrk.txt")" "$(grep '^P99' "$work/wrk.txt")" >&2
  sed -n 's/^SPLIT /    time per archive: /p' "$work/wrk.txt" >&2
  [ $((used + done_archives)) -le "$total" ] ||
    echo "    (more archives than checked submissions: some submissions were archived twice)" >&2
  result[$name,throughput]=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")

  bench_report "archive.$name.rate" "${result[$name,throughput]}"
  bench_report "archive.$name.p50" "$(wrk_p50 "$work/wrk.txt")"
  bench_report "archive.$name.p99" "$(sed -n 's/^P99 \([0-9.]*\)ms/\1/p' "$work/wrk.txt")"
  bench_report "archive.$name.split" "$(sed -n 's/^SPLIT archives=[0-9]* failed=[0-9]* //p' "$work/wrk.txt" | tr ' ' ,)"
  bench_report "archive.$name.single_p50" "${result[$name,archive]}"
  bench_report "list.$name.p50" "${result[$name,list (first page)]}"
  bench_report "search_one.$name.p50" "${result[$name,search (one match)]}"
  bench_report "search_all.$name.p50" "${result[$name,search (every post)]}"
  bench_report "search_short.$name.p50" "${result[$name,search (two letters)]}"
  kill "${bench_pids[-1]}" 2>/dev/null || true
}

# The authority alone, as the reference for the archive rate: the same
# wrk load posting one time-stamp query.
tsa_reference() {
  openssl rand 64 > "$work/data.bin"
  openssl ts -query -data "$work/data.bin" -sha256 -cert -out "$work/query.tsq" 2>/dev/null
  cat > "$work/tsa.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/timestamp-query"
local f = io.open(os.getenv("TSQ"), "rb")
wrk.body = f:read("*a")
f:close()
LUA
  echo "== the time-stamping authority alone (2 threads, 8 connections, $archive_duration)" >&2
  TSQ="$work/query.tsq" wrk -t2 -c8 -d"$archive_duration" --latency -s "$work/tsa.lua" \
    "http://127.0.0.1:$tsa_port/tsr" > "$work/wrk.txt"
  printf '    %s time-stamps/s, p50 %s ms\n' "$(wrk_rate "$work/wrk.txt")" "$(wrk_p50 "$work/wrk.txt")" >&2
  bench_report tsa.rate "$(wrk_rate "$work/wrk.txt")"
  bench_report tsa.p50 "$(wrk_p50 "$work/wrk.txt")"
}

for c in $cases; do
  case $c in
    empty) run_case bench_empty 1 ;;
    seeded) run_case bench_seeded "$accounts" ;;
    *) echo "unknown case $c" >&2; exit 1 ;;
  esac
done
tsa_reference

[ "$cases" = "empty seeded" ] || exit 0
echo "== seeded / empty (p50)" >&2
for label in "list (first page)" "search (one match)" "search (every post)" "search (two letters)" detail "participant change" archive check; do
  e=${result[bench_empty,$label]} s=${result[bench_seeded,$label]}
  printf '  %-22s %8s ms -> %8s ms  ratio %s\n' "$label" "$e" "$s" \
    "$(awk -v e="$e" -v s="$s" 'BEGIN { printf "%.2f", s / e }')"
done
printf '  %-22s %8s/s  -> %8s/s\n' "archive throughput" "${result[bench_empty,throughput]}" \
  "${result[bench_seeded,throughput]}"
