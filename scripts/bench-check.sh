#!/usr/bin/env bash
# Checks per second through the whole service against PostgreSQL alone
# doing the same work: wrk (2 threads, 32 connections) posts URL-encoded
# checks with a logged-in session against the shipped rule set; then
# pgbench (16 clients, the service's pool size; prepared statements) runs
# the check's transaction (bench/record-check.sql) with the values of a
# check the service stored, on the same server. Then logins per second
# (wrk, 2 threads, 8 connections; bcrypt).
#   DURATION (default 15s)
#   PG_FSYNC      on (default) or off: the server's fsync setting
#   PRESET        the build to measure (default release)
#   POSTWACH_BIN  the service binary (default: PRESET's build), to
#                 compare two builds on the same machine
#   STORY_PNG     a Story picture: the checks are also measured as a Story
#                 with this still image, whose text the service reads
#                 (build/bench/bench/ocr_bench --write-story=FILE makes one),
#                 for STORY_DURATION (default 20s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
duration=${DURATION:-15s}

source "$root/scripts/bench-lib.sh"
bench_build postwach
bench_workdir bench-check
conninfo=$(bench_cluster)
pg_create_database "$conninfo" bench
conninfo="${conninfo/dbname=postgres/dbname=bench}"

port=$(free_port)
bench_service "$port" "$conninfo"
token=$(bench_register "$port" bench@example.de)
body="platform=instagram&post_type=feed&consideration=bezahlt&caption=Mein+neuer+Lieblingsrucksack+f%C3%BCr+den+Sommer%2C+Link+in+Bio+%23travel+%23outdoor"

# One check first: pgbench writes what it stored.
curl -fs -o /dev/null -H "Cookie: postwach_session=$token" --data "$body" "http://127.0.0.1:$port/pruefen"
sql() { psql "$conninfo" -XAtc "$1"; }
sub=$(sql "SELECT id FROM submission ORDER BY created_at DESC LIMIT 1")
[ "$(sql "SELECT count(*) FROM finding WHERE submission_id = '$sub'")" = 2 ] ||
  { echo "the benchmark's check no longer gets two findings: adapt bench/record-check.sql" >&2; exit 1; }
defs=()
for column in account_id platform post_type caption status; do
  defs+=(-D "${column/account_id/account}=$(sql "SELECT $column FROM submission WHERE id = '$sub'")")
done
for column in payload model_version prompt_version; do
  defs+=(-D "$column=$(sql "SELECT $column FROM extraction WHERE submission_id = '$sub'")")
done
for n in 1 2; do
  for column in rule_id rule_version severity title fix sources; do
    defs+=(-D "${column}_$n=$(sql "SELECT $column FROM finding WHERE submission_id = '$sub'
      ORDER BY created_at OFFSET $((n - 1)) LIMIT 1")")
  done
done

cat > "$work/check.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = "postwach_session=$token"
wrk.body = "$body"
LUA
echo "== service: POST /pruefen (fsync ${PG_FSYNC:-on})" >&2
bench_profile_start $(( ${duration%s} > 3 ? ${duration%s} - 2 : 1 )) "$work/check.perf"
wrk -t2 -c32 -d"$duration" --latency -s "$work/check.lua" "http://127.0.0.1:$port/pruefen" | tee "$work/wrk.txt" >&2
profile=$(bench_profile_summary "$work/check.perf")
checks=$(wrk_rate "$work/wrk.txt")
check_p50=$(wrk_p50 "$work/wrk.txt")
non2xx=$(awk '/Non-2xx/ {print $5}' "$work/wrk.txt")

echo "== pgbench: the check's transaction" >&2
pgbench "$conninfo" -n -M prepared -c 16 -j 2 -T "${duration%s}" "${defs[@]}" \
  -f "$root/bench/record-check.sql" > "$work/pgbench.txt" 2>&1 || { cat "$work/pgbench.txt" >&2; exit 1; }
grep -E "^(tps|latency average|number of failed)" "$work/pgbench.txt" >&2 || true
ref=$(awk '/^tps/ {printf "%.2f", $3; exit}' "$work/pgbench.txt")
# Both wrote whole checks: a submission, its extraction and two findings.
incomplete=$(sql "SELECT count(*) FROM submission s WHERE
  (SELECT count(*) FROM extraction e WHERE e.submission_id = s.id) <> 1 OR
  (SELECT count(*) FROM finding f WHERE f.submission_id = s.id) <> 2")
[ "$incomplete" = 0 ] || { echo "$incomplete submissions without their extraction and two findings" >&2; exit 1; }

if [ -n "${STORY_PNG:-}" ]; then
  # The same check as a Story with its picture (multipart), whose text is
  # recognised on the service's pool for it.
  cat > "$work/story.lua" <<LUA
local file = assert(io.open("$STORY_PNG", "rb"))
local png = file:read("*a")
file:close()
local boundary = "postwachbench"
local function field(name, value)
  return "--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"" .. name .. "\"\r\n\r\n" .. value .. "\r\n"
end
wrk.method = "POST"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
wrk.headers["Cookie"] = "postwach_session=$token"
wrk.body = field("platform", "instagram") .. field("post_type", "story") ..
  field("consideration", "bezahlt") .. field("caption", "Neue Story") ..
  "--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"standbild\"; filename=\"story.png\"\r\n" ..
  "Content-Type: image/png\r\n\r\n" .. png .. "\r\n--" .. boundary .. "--\r\n"
LUA
  echo "== service: POST /pruefen with a Story picture" >&2
  # A reading takes about a second of one core: two connections keep both
  # cores busy, and wrk waits for answers far longer than its usual 2 s.
  wrk -t1 -c2 -d"${STORY_DURATION:-20s}" --timeout 30s --latency -s "$work/story.lua" \
    "http://127.0.0.1:$port/pruefen" | tee "$work/story.txt" >&2
  story_checks=$(wrk_rate "$work/story.txt")
  story_p50=$(wrk_p50 "$work/story.txt")
  story_non2xx=$(awk '/Non-2xx/ {print $5}' "$work/story.txt")
fi

echo "== logins" >&2
cat > "$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "email=bench%40example.de&password=geheim123"
LUA
before=$(sql "SELECT count(*) FROM session")
wrk -t2 -c8 -d"$duration" --latency -s "$work/login.lua" "http://127.0.0.1:$port/login" > "$work/login.txt"
logins=$(wrk_rate "$work/login.txt")
login_p50=$(wrk_p50 "$work/login.txt")
attempts=$(awk '/requests in/ {print $1}' "$work/login.txt")
created=$(( $(sql "SELECT count(*) FROM session") - before ))

printf 'fsync    %s\n' "${PG_FSYNC:-on}"
printf 'checks   %s /s through the service, p50 %s ms%s\n' "$checks" "$check_p50" "${non2xx:+ ($non2xx non-2xx)}"
if [ -n "${STORY_PNG:-}" ]; then
  printf 'stories  %s /s with the picture read, p50 %s ms%s\n' "$story_checks" "$story_p50" \
    "${story_non2xx:+ ($story_non2xx non-2xx)}"
  bench_report check.story "$story_checks"
  bench_report check.story_p50 "$story_p50"
fi
[ -z "$profile" ] || printf 'profile  %s (the service during the checks)\n' "$profile"
printf 'pgbench  %s transactions/s (the same statements)\n' "$ref"
printf 'ratio    %s\n' "$(ratio "$checks" "$ref")"
printf 'logins   %s /s, p50 %s ms (%s sessions for %s answers)\n' "$logins" "$login_p50" "$created" "$attempts"
bench_report check.service "$checks"
bench_report check.p50 "$check_p50"
bench_report check.pgbench "$ref"
bench_report check.non2xx "${non2xx:-0}"
bench_report check.profile "${profile:-not measured (no perf)}"
bench_report login.rate "$logins"
bench_report login.p50 "$login_p50"
