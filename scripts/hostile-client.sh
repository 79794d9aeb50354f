#!/usr/bin/env bash
# Tries the service as hostile clients would, on 127.0.0.1 only: oversized
# header and targets, 2,000 idle connections, 200 slow 9 MiB uploads and
# 1,000 malformed requests (scripts/hostile-client.py), while /health must
# answer within 100 ms every time, the process must keep running and its
# peak RSS must stay under RSS_BOUND_MIB. Starts a private PostgreSQL in a
# temporary directory and the release build (PRESET, POSTWACH_BIN as in
# bench-lib.sh) on a free port with scripts/bench-lib.sh, and hands the
# service's port and process id to the Python script; stops both on exit.
# Exits non-zero when a check fails. Takes about two minutes after the
# build.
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
source "$root/scripts/bench-lib.sh"
bench_build postwach

# 2,000 idle and 200 uploading connections, plus the prober's and the
# service's own descriptors.
ulimit -n 8192

bench_workdir hostile
conninfo=$(PG_FSYNC=off bench_cluster)
port=$(free_port)
# TSA_URL points at a closed loopback port: nothing here leaves the machine.
bench_service "$port" "$conninfo" TSA_URL="http://127.0.0.1:9/tsr"
log="$work/postwach-$port.log"

status=0
timeout 240 python3 "$root/scripts/hostile-client.py" --port "$port" --pid "${bench_pids[-1]}" \
  --rss-bound-mib "$rss_bound_mib" || status=$?
echo "== service log: $(wc -l <"$log") lines; last lines:"
tail -n 5 "$log"
exit "$status"
