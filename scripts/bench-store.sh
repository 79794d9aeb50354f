#!/usr/bin/env bash
# The write sequence of one check through the store (8 threads) against the
# same six statements run by pgbench (8 clients, extended protocol) on the
# same private PostgreSQL server, one after the other in one run. Prints
# both rates in sequences per second and their ratio.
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

# pgbench takes ":name" as a variable anywhere, so the JSON has a blank
# after each colon.
cat > "$work/check.sql" <<'SQL'
INSERT INTO submission (account_id, platform, post_type, caption) VALUES (:account, 'instagram', 'post', 'Neue Kollektion im Test – ein langer Morgen am See #werbung') RETURNING id, account_id, platform, post_type, caption, status, created_at, updated_at \gset s_
INSERT INTO extraction (submission_id, payload, model_version, prompt_version) VALUES (:s_id, '{"gegenleistung": "bezahlt", "kennzeichnung_vorhanden": true, "kennzeichnung_wortlaut": "#werbung", "kennzeichnung_vor_kuerzung": false}', 'regelbasiert-v1', 'v1') RETURNING id, submission_id, payload, model_version, prompt_version, created_at \gset e_
INSERT INTO finding (submission_id, extraction_id, rule_id, rule_version, severity, title, fix, sources) VALUES (:s_id, :e_id, 'kennzeichnung-nach-kuerzung', 1, 'hoch', 'Werbekennzeichnung erst nach der Kürzung', 'Setzen Sie die Kennzeichnung an den Anfang.', '{"§ 5a Abs. 4 UWG","BGH, Urteil vom 9. September 2021 – I ZR 90/20"}') RETURNING id, submission_id, extraction_id, rule_id, rule_version, severity, title, fix, sources, created_at;
INSERT INTO finding (submission_id, extraction_id, rule_id, rule_version, severity, title, fix, sources) VALUES (:s_id, :e_id, 'kennzeichnung-nach-kuerzung', 1, 'mittel', 'Werbekennzeichnung erst nach der Kürzung', 'Setzen Sie die Kennzeichnung an den Anfang.', '{"§ 5a Abs. 4 UWG","BGH, Urteil vom 9. September 2021 – I ZR 90/20"}') RETURNING id, submission_id, extraction_id, rule_id, rule_version, severity, title, fix, sources, created_at;
INSERT INTO finding (submission_id, extraction_id, rule_id, rule_version, severity, title, fix, sources) VALUES (:s_id, :e_id, 'kennzeichnung-nach-kuerzung', 1, 'niedrig', 'Werbekennzeichnung erst nach der Kürzung', 'Setzen Sie die Kennzeichnung an den Anfang.', '{"§ 5a Abs. 4 UWG","BGH, Urteil vom 9. September 2021 – I ZR 90/20"}') RETURNING id, submission_id, extraction_id, rule_id, rule_version, severity, title, fix, sources, created_at;
UPDATE submission SET status = 'checked', updated_at = now() WHERE id = :s_id;
SQL

echo "== store ($clients threads, ${duration}s)" >&2
store=$(BENCH_DATABASE_URL=$conninfo BENCH_THREADS=$clients BENCH_SECONDS=$duration \
  BENCH_ACCOUNT=$account "$root/build/bench/bench/store_bench")
echo "== pgbench ($clients clients, ${duration}s)" >&2
pgbench "$conninfo" -n -M extended -c "$clients" -j 2 -T "$duration" -D account="$account" \
  -f "$work/check.sql" > "$work/pgbench.txt" 2>&1 || { cat "$work/pgbench.txt" >&2; exit 1; }
grep -E "^(tps|number of failed|number of transactions actually)" "$work/pgbench.txt" >&2 || true
ref=$(awk '/^tps/ {print $3; exit}' "$work/pgbench.txt")
printf 'store   %s sequences/s\npgbench %s sequences/s\nratio   %s\n' "$store" "$ref" \
  "$(awk -v a="$store" -v b="$ref" 'BEGIN { printf "%.3f", a / b }')"
