# Shared parts of the scripts/bench-*.sh benchmarks. Source this file after
# setting `root`; it sources pg-cluster.sh.
#
# $preset                         the build measured: PRESET, default release
# bench_build TARGET...           installs what is missing, builds the targets
# bench_workdir NAME              makes $work and removes it, with every
#                                 process and cluster registered below, on exit
# bench_cluster                   starts a private cluster in $work/pg
#                                 (PG_FSYNC, default on) and prints its conninfo
# bench_service PORT CONNINFO [VAR=value...]
#                                 runs the service (POSTWACH_BIN or $preset's
#                                 build) in $work on PORT and waits for /health;
#                                 the accounts' daily quotas are set to the most
#                                 allowed, so that the load measures the work
# bench_register PORT EMAIL       registers an account, prints the session token
# wrk_rate FILE, wrk_p50 FILE     requests/s and the 50% latency (ms) of wrk output
# ratio A B                       A / B with three decimals
# bench_report KEY VALUE          appends "KEY VALUE" to $BENCH_REPORT when set
#                                 (scripts/bench-all.sh collects the figures)

# shellcheck source=pg-cluster.sh
source "$root/scripts/pg-cluster.sh"

bench_pids=()
preset=${PRESET:-release}

bench_build() {
  "$root/scripts/install-deps.sh"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target "$@" >/dev/null
}

bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -d "$work/pg" ] && pg_cluster_stop "$work/pg"
  rm -rf "$work"
}

bench_workdir() {
  work=$(mktemp -d "/tmp/postwach-$1.XXXXXX")
  chmod 0755 "$work"
  trap bench_cleanup EXIT
}

bench_cluster() {
  PG_FSYNC=${PG_FSYNC:-on} pg_cluster_start "$work/pg" "$(free_port)"
}

bench_wait_health() {
  local port=$1
  for _ in $(seq 1 300); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "no answer on port $port" >&2
  return 1
}

bench_service() {
  local port=$1 conninfo=$2
  shift 2
  local bin=${POSTWACH_BIN:-$root/build/$preset/cmd/postwach/postwach}
  (cd "$work" && exec env DATABASE_URL="$conninfo" RULES_DIR="$root/rules" PORT="$port" \
    QUOTA_CHECKS_PER_DAY=1000000 QUOTA_ARCHIVES_PER_DAY=1000000 QUOTA_INSIGHTS_PER_DAY=1000000 \
    "$@" "$bin" 2>>"$work/postwach-$port.log") &
  bench_pids+=($!)
  bench_wait_health "$port" || { cat "$work/postwach-$port.log" >&2; return 1; }
}

bench_register() {
  local port=$1 email=$2
  curl -s -o /dev/null -c "$work/cookies" -X POST "http://127.0.0.1:$port/register" \
    --data-urlencode account_name="Benchmark $email" --data-urlencode email="$email" \
    --data-urlencode password=geheim123 --data-urlencode role=agentur
  local token
  token=$(awk '$6 == "postwach_session" {print $7}' "$work/cookies")
  [ -n "$token" ] || { echo "registration of $email failed" >&2; return 1; }
  echo "$token"
}

wrk_rate() { awk '/Requests\/sec/ {print $2}' "$1"; }

# The 50% line of wrk --latency, in milliseconds.
wrk_p50() {
  awk '$1 == "50%" { v = $2; u = v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v);
    f = (u == "us") ? 0.001 : (u == "s") ? 1000 : 1; printf "%.2f", v * f }' "$1"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }

bench_report() {
  if [ -n "${BENCH_REPORT:-}" ]; then echo "$1 $2" >> "$BENCH_REPORT"; fi
}

# A profile of the whole machine while a measurement runs (perf, when the
# machine has it): bench_profile_start SECONDS FILE starts it in the
# background after a second's warm-up; bench_profile_summary FILE waits for
# it and prints the service's share of kernel and user time and its
# largest symbols, e.g. "kernel 30% user 70%; epoll_wait 11%, malloc 4%".
bench_profile_start() {
  bench_profile_pid=
  command -v perf >/dev/null || return 0
  (sleep 1; perf record -q -e cpu-clock -F 499 -a -g -o "$2" -- sleep "$1" >/dev/null 2>&1) &
  bench_profile_pid=$!
}

bench_profile_summary() {
  [ -n "${bench_profile_pid:-}" ] || return 0
  wait "$bench_profile_pid" 2>/dev/null || true
  [ -s "$1" ] || return 0
  perf report -i "$1" --comm postwach --no-children --percentage relative --sort sym -g none -q \
    2>/dev/null | awk '
      $2 == "[k]" { kernel += $1 } $2 == "[.]" { user += $1 }
      ($2 == "[k]" || $2 == "[.]") && shown < 5 {
        name = $3; for (i = 4; i <= NF; i++) name = name " " $i
        sub(/\(.*$/, "", name); sub(/<.*$/, "", name)
        top = top (shown ? ", " : "") name " " sprintf("%.0f%%", $1 + 0); shown++
      }
      END { if (kernel + user > 0) printf "kernel %.0f%% user %.0f%%; %s\n", kernel, user, top }'
}
