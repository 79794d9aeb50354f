#!/usr/bin/env bash
# Checks per second through the whole service: wrk (2 threads, 32
# connections) posts URL-encoded checks with a logged-in session against the
# shipped rule set; in the same run pgbench (8 clients, extended protocol)
# runs the six statements a check once wrote, one transaction each, on the
# same server, as the reference. Also times logins.
#   DURATION (default 15s)
#   PG_FSYNC      on (default) or off: the server's fsync setting
#   POSTWACH_BIN  the service binary (default: the release build), to
#                 compare two builds on the same machine
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
duration=${DURATION:-15s}

"$root/scripts/install-deps.sh"
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
bin=${POSTWACH_BIN:-$root/build/release/cmd/postwach/postwach}

source "$root/scripts/pg-cluster.sh"
work=$(mktemp -d /tmp/postwach-bench-check.XXXXXX)
chmod 0755 "$work"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  pg_cluster_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT
conninfo=$(PG_FSYNC=${PG_FSYNC:-on} pg_cluster_start "$work/pg" "$(free_port)")
pg_create_database "$conninfo" bench
conninfo="${conninfo/dbname=postgres/dbname=bench}"

port=$(free_port)
(cd "$work" && DATABASE_URL=$conninfo RULES_DIR="$root/rules" PORT=$port exec \
  "$bin" 2>"$work/postwach.log") &
pid=$!
for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done

curl -s -o /dev/null -c "$work/cookies" -X POST "http://127.0.0.1:$port/register" \
  --data-urlencode account_name=Benchmark --data-urlencode email=bench@example.de \
  --data-urlencode password=geheim123 --data-urlencode role=agentur
token=$(awk '$6 == "postwach_session" {print $7}' "$work/cookies")
[ -n "$token" ] || { echo "registration failed" >&2; cat "$work/postwach.log" >&2; exit 1; }

cat > "$work/check.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = "postwach_session=$token"
wrk.body = "platform=instagram&post_type=feed&consideration=bezahlt&caption=Mein+neuer+Lieblingsrucksack+f%C3%BCr+den+Sommer%2C+Link+in+Bio+%23travel+%23outdoor"
LUA
echo "== service: POST /pruefen" >&2
wrk -t2 -c32 -d"$duration" --latency -s "$work/check.lua" "http://127.0.0.1:$port/pruefen" | tee "$work/wrk.txt" >&2
checks=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.txt")
non2xx=$(awk '/Non-2xx/ {print $5}' "$work/wrk.txt")

echo "== login cost" >&2
start=$(date +%s.%N)
for _ in $(seq 1 20); do
  curl -s -o /dev/null -X POST "http://127.0.0.1:$port/login" \
    --data-urlencode email=bench@example.de --data-urlencode password=geheim123
done
end=$(date +%s.%N)
login_ms=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) * 1000 / 20 }')

echo "== pgbench: the six statements, one transaction each" >&2
account=$(psql "$conninfo" -tAc "SELECT id FROM account LIMIT 1")
pgbench "$conninfo" -n -M extended -c 8 -j 2 -T "${duration%s}" -D account="$account" \
  -f "$root/bench/check-statements.sql" > "$work/pgbench.txt" 2>&1 || { cat "$work/pgbench.txt" >&2; exit 1; }
ref=$(awk '/^tps/ {print $3; exit}' "$work/pgbench.txt")

printf 'fsync    %s\n' "${PG_FSYNC:-on}"
printf 'checks   %s /s through the service%s\n' "$checks" "${non2xx:+ ($non2xx non-2xx)}"
printf 'pgbench  %s sequences/s (six statements)\n' "$ref"
printf 'ratio    %s\n' "$(awk -v a="$checks" -v b="$ref" 'BEGIN { printf "%.3f", a / b }')"
printf 'login    %s ms each, one after another\n' "$login_ms"
