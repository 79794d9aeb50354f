#!/usr/bin/env bash
# Compares Postwach's /health with nginx serving the same 11 bytes on
# loopback: wrk with 2 threads and 64 connections against each, in one run.
# Builds the release binary first; uses a private PostgreSQL cluster in a
# temporary directory unless DATABASE_URL is set.
#   DURATION of one round (default 10s), ROUNDS (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
duration=${DURATION:-10s}
rounds=${ROUNDS:-5}

"$root/scripts/install-deps.sh"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

source "$root/scripts/pg-cluster.sh"
work=$(mktemp -d /tmp/postwach-bench.XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -d "$work/pg" ] && pg_cluster_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DATABASE_URL:-}" ]; then
  DATABASE_URL=$(pg_cluster_start "$work/pg" "$(free_port)")
fi

app_port=$(free_port)
mkdir -p "$work/rules"
DATABASE_URL=$DATABASE_URL RULES_DIR="$work/rules" PORT=$app_port \
  "$root/build/release/cmd/postwach/postwach" 2>"$work/postwach.log" &
pids+=($!)

nginx_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { default_type application/json; return 200 '{"ok":true}'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"

for port in "$app_port" "$nginx_port"; do
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  [ "$(curl -fs "http://127.0.0.1:$port/health")" = '{"ok":true}' ] || { echo "no answer on $port" >&2; cat "$work/postwach.log" >&2; exit 1; }
done

rate() {
  wrk -t2 -c64 -d"$duration" "http://127.0.0.1:$1/health" > "$work/wrk.txt"
  awk '/Requests\/sec/ {print $2}' "$work/wrk.txt"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Rounds alternate between the two servers so that both see the same
# machine; the median of each is compared.
wrk -t2 -c64 -d2s "http://127.0.0.1:$app_port/health" >/dev/null
wrk -t2 -c64 -d2s "http://127.0.0.1:$nginx_port/health" >/dev/null
apps=() refs=()
for round in $(seq 1 "$rounds"); do
  apps+=("$(rate "$app_port")")
  refs+=("$(rate "$nginx_port")")
  echo "round $round: postwach ${apps[-1]} req/s, nginx ${refs[-1]} req/s" >&2
done
app=$(median "${apps[@]}")
ref=$(median "${refs[@]}")
printf 'postwach %s req/s (median of %s)\nnginx    %s req/s (median of %s)\nratio    %s\n' \
  "$app" "$rounds" "$ref" "$rounds" "$(awk -v a="$app" -v b="$ref" 'BEGIN { printf "%.3f", a / b }')"
