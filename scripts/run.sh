#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs Postwach.
# Without DATABASE_URL a private PostgreSQL cluster in .pgdata/ is started
# (and reused on later runs). Every variable set in the environment wins.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"
cmake --preset release >/dev/null
cmake --build --preset release

if [ -z "${DATABASE_URL:-}" ]; then
  # shellcheck source=pg-cluster.sh
  source "$root/scripts/pg-cluster.sh"
  port=$(free_port)
  [ -f "$root/.pgdata/port" ] && port=$(cat "$root/.pgdata/port")
  conninfo=$(pg_cluster_start "$root/.pgdata" "$port")
  pg_create_database "$conninfo" postwach
  export DATABASE_URL="${conninfo/dbname=postgres/dbname=postwach}"
  echo "run: private PostgreSQL in .pgdata/ on 127.0.0.1:$(cat "$root/.pgdata/port")" >&2
fi

# Without TSA_URL a local development time-stamping authority answers.
if [ -z "${TSA_URL:-}" ]; then
  cmake --build --preset release --target devtsa >/dev/null
  tsa_port=${POSTWACH_DEVTSA_PORT:-8318}
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$tsa_port") 2>/dev/null; then
    "$root/build/release/tools/devtsa/devtsa" "$root/.devtsa" "$tsa_port" 2>>"$root/.devtsa.log" &
  fi
  export TSA_URL="http://127.0.0.1:$tsa_port/tsr"
  # Its tokens are checked against its own CA, made on its first start.
  for _ in $(seq 50); do [ -s "$root/.devtsa/ca.pem" ] && break; sleep 0.2; done
  export TSA_TRUST_ANCHORS_FILE="${TSA_TRUST_ANCHORS_FILE:-$root/.devtsa/ca.pem}"
  cat >&2 <<MSG
run: ACHTUNG — Zeitstempel kommen vom lokalen Entwicklungsdienst ($TSA_URL).
run: Seine Tokens beweisen NICHTS. In Produktion TSA_URL setzen (oder ohne
run: TSA_URL im Dienst selbst den öffentlichen Standarddienst verwenden).
MSG
fi

# Without SEAL_KEY_FILE and SEAL_CERT_FILE a development seal signs the
# dossiers: a key and a self-signed certificate in .devseal/, made once.
if [ -z "${SEAL_KEY_FILE:-}" ] && [ -z "${SEAL_CERT_FILE:-}" ]; then
  devseal="$root/.devseal"
  if [ ! -f "$devseal/key.pem" ] || [ ! -f "$devseal/cert.pem" ]; then
    mkdir -p "$devseal"
    chmod 700 "$devseal"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
      -subj "/O=Postwach Entwicklung/CN=Entwicklungssiegel (beweist nichts)" \
      -keyout "$devseal/key.pem" -out "$devseal/cert.pem" 2>/dev/null
  fi
  export SEAL_KEY_FILE="$devseal/key.pem"
  export SEAL_CERT_FILE="$devseal/cert.pem"
  cat >&2 <<MSG
run: ACHTUNG — Dossiers werden mit dem Entwicklungssiegel aus .devseal/ versiegelt.
run: Sein Zertifikat ist selbst ausgestellt; das Siegel beweist NICHTS. In
run: Produktion SEAL_KEY_FILE und SEAL_CERT_FILE (und ggf. SEAL_CHAIN_FILE) setzen.
MSG
fi

export RULES_DIR="${RULES_DIR:-$root/rules}"
export PORT="${PORT:-8080}"
exec "$root/build/release/cmd/postwach/postwach"
