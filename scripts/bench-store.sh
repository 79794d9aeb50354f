#!/usr/bin/env bash
# The write sequence of one check through the store (8 threads), once as six
# statements and once as the check's one transaction (RecordCheck), against
# the same six statements run by pgbench (8 clients, extended protocol) on
# the same private PostgreSQL server, one after the other in one run.
# Prints the rates in sequences per second and their ratios.
#   SECONDS_PER_RUN (default 15), CLIENTS (default 8)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
duration=${SECONDS_PER_RUN:-15}
clients=${CLIENTS:-8}

"$root/scripts/install-deps.sh"
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null

source "$root/scripts/pg-cluster.sh"
work=$(mktemp -d /tmp/postwach-bench-store.XXXXXX)
chmod 0755 "$work"
cleanup() { pg_cluster_stop "$work/pg"; rm -rf "$work"; }
trap cleanup EXIT
conninfo=$(pg_cluster_start "$work/pg" "$(free_port)")
pg_create_database "$conninfo" bench
conninfo="${conninfo/dbname=postgres/dbname=bench}"

# Migrate and create the account both runs write for.
account=$(psql "$conninfo" -tAc "SELECT 1" >/dev/null && BENCH_DATABASE_URL=$conninfo BENCH_SECONDS=0 \
  "$root/build/bench/bench/store_bench" >/dev/null 2>&1; \
  psql "$conninfo" -tAc "SELECT id FROM account ORDER BY created_at LIMIT 1")


echo "== store ($clients threads, ${duration}s)" >&2
store=$(BENCH_DATABASE_URL=$conninfo BENCH_THREADS=$clients BENCH_SECONDS=$duration \
  BENCH_ACCOUNT=$account "$root/build/bench/bench/store_bench")
echo "== store, one transaction per check ($clients threads, ${duration}s)" >&2
storeTx=$(BENCH_DATABASE_URL=$conninfo BENCH_THREADS=$clients BENCH_SECONDS=$duration \
  BENCH_ACCOUNT=$account BENCH_TRANSACTION=1 "$root/build/bench/bench/store_bench")
echo "== pgbench ($clients clients, ${duration}s)" >&2
pgbench "$conninfo" -n -M extended -c "$clients" -j 2 -T "$duration" -D account="$account" \
  -f "$root/bench/check-statements.sql" > "$work/pgbench.txt" 2>&1 || { cat "$work/pgbench.txt" >&2; exit 1; }
grep -E "^(tps|number of failed|number of transactions actually)" "$work/pgbench.txt" >&2 || true
ref=$(awk '/^tps/ {print $3; exit}' "$work/pgbench.txt")
printf 'store          %s sequences/s (six statements)\n' "$store"
printf 'store, one tx  %s sequences/s\n' "$storeTx"
printf 'pgbench        %s sequences/s\n' "$ref"
printf 'ratios         %s (six statements), %s (one transaction)\n' \
  "$(awk -v a="$store" -v b="$ref" 'BEGIN { printf "%.3f", a / b }')" \
  "$(awk -v a="$storeTx" -v b="$ref" 'BEGIN { printf "%.3f", a / b }')"
