#!/usr/bin/env bash
# Tries the service as hostile clients would, on 127.0.0.1 only: oversized
# header and targets, 2,000 idle connections, 200 slow 9 MiB uploads and
# 1,000 malformed requests (scripts/hostile-client.py), while /health must
# answer within 100 ms every time, the process must keep running and its
# peak RSS must stay under RSS_BOUND_MIB. Starts a private PostgreSQL in a
# temporary directory and the release build on a free port; stops both on
# exit. Exits non-zero when a check fails. Takes about two minutes after
# the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Peak RSS bound. Measured on a 2-core machine: 17.7 MiB at rest and a
# VmHWM of 365 MiB under this script, nearly all of it the 200 uploads up
# to the transport's shared body limit (TransportOptions::bodyMemoryLimit,
# 256 MiB); 512 MiB leaves room for the allocator. Before that limit the
# same run peaked at 1,823 MiB (200 x 9 MiB).
rss_bound_mib=${RSS_BOUND_MIB:-512}

command -v python3 >/dev/null || { echo "hostile-client: needs python3 (apt-get install python3)" >&2; exit 2; }

# Up to date in a moment when nothing changed; a fresh checkout builds first.
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
binary="$root/build/release/cmd/postwach/postwach"

# 2,000 idle and 200 uploading connections, plus the prober's and the
# service's own descriptors.
ulimit -n 8192

source "$root/scripts/pg-cluster.sh"
work=$(mktemp -d /tmp/postwach-hostile.XXXXXX)
chmod 0755 "$work"
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  pg_cluster_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT
conninfo=$(PG_FSYNC=off pg_cluster_start "$work/pg" "$(free_port)")

port=$(free_port)
# TSA_URL points at a closed loopback port: nothing here leaves the machine.
(cd "$work" && DATABASE_URL=$conninfo RULES_DIR="$root/rules" PORT=$port \
  TSA_URL="http://127.0.0.1:9/tsr" exec "$binary" 2>"$work/postwach.log") &
pid=$!
for _ in $(seq 1 100); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
curl -fs "http://127.0.0.1:$port/health" >/dev/null || { cat "$work/postwach.log" >&2; exit 1; }

status=0
timeout 240 python3 "$root/scripts/hostile-client.py" --port "$port" --pid "$pid" \
  --rss-bound-mib "$rss_bound_mib" || status=$?
echo "== service log: $(wc -l <"$work/postwach.log") lines; last lines:"
tail -n 5 "$work/postwach.log"
exit "$status"
