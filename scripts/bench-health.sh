#!/usr/bin/env bash
# Compares Postwach's /health with nginx serving the same 11 bytes on
# loopback: wrk with 2 threads and 64 connections against each, in one run.
# Builds the release binary (PRESET) first; uses a private PostgreSQL cluster in a
# temporary directory unless DATABASE_URL is set.
#   DURATION of one round (default 10s), ROUNDS (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
duration=${DURATION:-10s}
rounds=${ROUNDS:-5}

source "$root/scripts/bench-lib.sh"
bench_build postwach
bench_workdir bench-health

if [ -z "${DATABASE_URL:-}" ]; then
  DATABASE_URL=$(bench_cluster)
fi

app_port=$(free_port)
mkdir -p "$work/rules"
bench_service "$app_port" "$DATABASE_URL" RULES_DIR="$work/rules"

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
  bench_wait_health "$port"
  [ "$(curl -fs "http://127.0.0.1:$port/health")" = '{"ok":true}' ] || { echo "wrong answer on $port" >&2; exit 1; }
done

rate() {
  wrk -t2 -c64 -d"$duration" "http://127.0.0.1:$1/health" > "$work/wrk.txt"
  wrk_rate "$work/wrk.txt"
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
  "$app" "$rounds" "$ref" "$rounds" "$(ratio "$app" "$ref")"
bench_report health.postwach "$app"
bench_report health.nginx "$ref"
