#!/usr/bin/env bash
# Soak test: a mixed load on the release build for DURATION (default 10m)
# at 64 connections against a private PostgreSQL (default durability) and
# the local development TSA. Each kind of request runs in a wrk process of
# its own, so every route gets its own latency figures:
#
#   index 6, list 6, detail 6, health 6   GET pages of a reader account
#   check 16                              POST /pruefen
#   archive 8                             POST /veroeffentlichen (8 posts, again and again)
#   matrix 8                              add, tick, untick, remove a participant
#   login 8                               POST /login with the right password
#
# Every answer whose status is not the one expected counts as unexpected;
# the script fails when there is one. RSS of the service is sampled every
# ten seconds; "start" is the first sample after WARMUP (default 30s).
#   DURATION, WARMUP   wrk durations (e.g. 10m, 30s)
#   PG_FSYNC           on (default) or off
#   PRESET, POSTWACH_BIN   the build to run (default release), as in bench-lib.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
duration=${DURATION:-10m}
warmup=${WARMUP:-30s}

source "$root/scripts/bench-lib.sh"
bench_build postwach devtsa
bench_workdir soak
conninfo=$(bench_cluster)
pg_create_database "$conninfo" soak
conninfo="${conninfo/dbname=postgres/dbname=soak}"
tsa_port=$(free_port)
"$root/build/$preset/tools/devtsa/devtsa" "$work/devtsa" "$tsa_port" 2>"$work/devtsa.log" &
bench_pids+=($!)

port=$(free_port)
url="http://127.0.0.1:$port"
bench_service "$port" "$conninfo" TSA_URL="http://127.0.0.1:$tsa_port/tsr"
service=${bench_pids[-1]}
# The TSA makes its keys first; archives start only once it listens.
for _ in $(seq 1 300); do curl -s -o /dev/null "http://127.0.0.1:$tsa_port/" && break; sleep 0.1; done

# register NAME → prints the session token (bench_register's password,
# geheim123, is the one the login load sends)
register() {
  bench_register "$port" "$1@soak.example" ||
    { cat "$work/postwach-$port.log" >&2; exit 1; }
}
# check TOKEN → prints the new submission's identifier
check() {
  curl -s -H "Cookie: postwach_session=$1" -X POST "$url/pruefen" \
    --data-urlencode platform=instagram --data-urlencode post_type=feed \
    --data-urlencode consideration=bezahlt \
    --data-urlencode "caption=Anzeige: Mein neuer Rucksack von @marke, Link in Bio #travel" |
    sed -n 's/.*name="submission_id" value="\([^"]*\)".*/\1/p' | head -1
}

reader=$(register reader)
checker=$(register checker)
archiver=$(register archiver)
matrix=$(register matrix)
register login >/dev/null
for _ in $(seq 1 50); do check "$reader" >> "$work/reader.ids"; done
for _ in $(seq 1 8); do check "$archiver" >> "$work/archive.ids"; done
for _ in $(seq 1 8); do check "$matrix" >> "$work/matrix.ids"; done
[ "$(grep -c . "$work/matrix.ids")" -eq 8 ] || { echo "checks failed" >&2; exit 1; }

# One script for every kind: MODE picks the requests, EXPECT the status.
cat > "$work/soak.lua" <<'LUA'
local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("tid", #threads)
end
local function lines(path)
  local t = {}
  for l in io.lines(path) do if l ~= "" then t[#t + 1] = l end end
  return t
end
function init(args)
  mode = os.getenv("MODE")
  expect = tonumber(os.getenv("EXPECT"))
  cookie = os.getenv("COOKIE")
  local path = os.getenv("IDS")
  ids = (path and path ~= "") and lines(path) or {}
  counter, unexpected, step, pid = 0, 0, 0, nil
  statuses = ""
end
local form = {["Content-Type"] = "application/x-www-form-urlencoded"}
local function post(path, body)
  local h = {["Content-Type"] = form["Content-Type"], ["Cookie"] = cookie}
  return wrk.format("POST", path, h, body)
end
local function get(path)
  return wrk.format("GET", path, {["Cookie"] = cookie})
end
function request()
  counter = counter + 1
  if mode == "index" then return get("/")
  elseif mode == "list" then return get("/beitraege")
  elseif mode == "detail" then return get("/beitraege/" .. ids[(counter % #ids) + 1])
  elseif mode == "health" then return wrk.format("GET", "/health")
  elseif mode == "check" then
    return post("/pruefen", "platform=instagram&post_type=feed&consideration=bezahlt&caption=" ..
      "Mein+neuer+Lieblingsrucksack+f%C3%BCr+den+Sommer%2C+Link+in+Bio+%23travel+" .. counter)
  elseif mode == "archive" then
    return post("/veroeffentlichen", "submission_id=" .. ids[((counter + tid) % #ids) + 1])
  elseif mode == "login" then
    return wrk.format("POST", "/login", form, "email=login%40soak.example&password=geheim123")
  elseif mode == "matrix" then
    -- one connection per thread, so the four steps run in order
    local sub = "/beitraege/" .. ids[tid]
    step = step % 4 + 1
    if step == 1 or not pid then
      step = 1
      return post(sub .. "/beteiligte", "role=creator&name=Soak+" .. counter)
    elseif step == 2 then
      return post(sub .. "/beteiligte/" .. pid .. "/aktualisieren", "vorgegeben=on&freigegeben=on")
    elseif step == 3 then
      return post(sub .. "/beteiligte/" .. pid .. "/aktualisieren", "vorgegeben=on")
    else
      local p = pid
      pid = nil
      return post(sub .. "/beteiligte/" .. p .. "/loeschen", "")
    end
  end
end
function response(status, headers, body)
  if status ~= expect then
    unexpected = unexpected + 1
    if #statuses < 40 then statuses = statuses .. " " .. status end
    if not sample then
      sample = body:sub(1, 200):gsub("%s+", " ")
      io.stderr:write(string.format("%s: unexpected %d: %s\n", mode, status, sample))
    end
  end
  if mode == "matrix" and step == 1 then
    -- the list holds only the participant just added
    pid = body:match("/beteiligte/([0-9a-f%-]+)/loeschen")
  end
end
function done(summary, latency, requests)
  local u, s = 0, ""
  for _, t in ipairs(threads) do u = u + t:get("unexpected"); s = s .. t:get("statuses") end
  io.write(string.format("RESULT requests=%d unexpected=%d p50=%.2f p99=%.2f max=%.2f errors=%d statuses=%s\n",
    summary.requests, u, latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    latency.max / 1000, summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.timeout, s))
end
LUA

loads=()
run() { # NAME CONNECTIONS THREADS EXPECT COOKIE IDS
  MODE=$1 EXPECT=$4 COOKIE="postwach_session=$5" IDS=$6 \
    wrk -t"$3" -c"$2" -d"$duration" --timeout 30s -s "$work/soak.lua" "$url" > "$work/wrk-$1.txt" 2>"$work/wrk-$1.err" &
  loads+=($!)
}
running() {
  for pid in "${loads[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done
  return 1
}
rss() { awk '/^VmRSS/ {print $2}' "/proc/$service/status"; }

echo "soak: $duration at 64 connections, fsync ${PG_FSYNC:-on}" >&2
echo "rss before load: $(rss) KiB" >&2
run index 6 2 200 "$reader" ""
run list 6 2 200 "$reader" ""
run detail 6 2 200 "$reader" "$work/reader.ids"
run health 6 1 200 "" ""
run check 16 2 200 "$checker" ""
run archive 8 2 200 "$archiver" "$work/archive.ids"
run matrix 8 8 200 "$matrix" "$work/matrix.ids"
run login 8 2 303 "" ""

sleep "$warmup"
rss_start=$(rss)
: > "$work/rss.txt"
while running; do
  rss >> "$work/rss.txt"
  sleep 10
done
wait "${loads[@]}" || true
rss_end=$(rss)

fail=0
printf '%-8s %9s %10s %9s %9s %9s\n' route requests unexpected p50_ms p99_ms max_ms
for name in index list detail health check archive matrix login; do
  head -3 "$work/wrk-$name.err" >&2
  line=$(grep '^RESULT' "$work/wrk-$name.txt" || true)
  if [ -z "$line" ]; then echo "$name: no result" >&2; cat "$work/wrk-$name.txt" >&2; fail=1; continue; fi
  eval "$(echo "$line" | sed 's/^RESULT //; s/statuses=\(.*\)$/statuses="\1"/')"
  printf '%-8s %9s %10s %9s %9s %9s%s\n' "$name" "$requests" "$((unexpected + errors))" \
    "$p50" "$p99" "$max" "${statuses:+  statuses:$statuses}"
  [ "$((unexpected + errors))" -eq 0 ] || fail=1
done
printf 'rss      start %s KiB (after %s), end %s KiB, change %s%%, peak %s KiB\n' "$rss_start" \
  "$warmup" "$rss_end" "$(awk -v a="$rss_start" -v b="$rss_end" 'BEGIN { printf "%+.1f", (b - a) * 100 / a }')" \
  "$(sort -n "$work/rss.txt" | tail -1)"
# one sample per minute, to tell a plateau from steady growth
printf 'rss per minute (KiB):%s\n' "$(awk 'NR % 6 == 1 {printf " %s", $1}' "$work/rss.txt")"
if ! kill -0 "$service" 2>/dev/null; then echo "the service died" >&2; fail=1; fi
exit $fail
