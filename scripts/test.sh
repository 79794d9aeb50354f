#!/usr/bin/env bash
# Installs what is missing, builds Postwach twice (warnings as errors, and
# with AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test of
# both builds against a private PostgreSQL cluster in a temporary directory.
# POSTWACH_TEST_PRESETS picks the builds (default: "ci asan").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"

presets=${POSTWACH_TEST_PRESETS:-ci asan}
for preset in $presets; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

# playwright-core for the browser tests, exactly as the lock file pins it;
# it drives Debian's Chromium and never downloads a browser of its own.
(cd "$root/tests/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)

# shellcheck source=pg-cluster.sh
source "$root/scripts/pg-cluster.sh"
pgdir=$(mktemp -d /tmp/postwach-test-pg.XXXXXX)
chmod 0755 "$pgdir"
cleanup() {
  pg_cluster_stop "$pgdir/cluster"
  rm -rf "$pgdir"
}
trap cleanup EXIT
conninfo=$(PG_FSYNC=off pg_cluster_start "$pgdir/cluster" "$(free_port)")
export POSTWACH_TEST_DATABASE_URL="$conninfo"

for preset in $presets; do
  echo "== tests of the $preset build" >&2
  ctest --preset "$preset" -j 2
done
