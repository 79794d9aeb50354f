# Private PostgreSQL clusters for development and tests. Source this file.
#
# pg_cluster_start DIR PORT  initialises DIR on first use (reused later),
#                            starts the server on 127.0.0.1:PORT unless it
#                            already runs, and prints a connection string.
# pg_cluster_stop DIR        stops the server of DIR.
#
# PostgreSQL refuses to run as root; as root the cluster belongs to the
# "postgres" system user. Host connections need the password that initdb
# was given; it is generated once and kept in DIR/.password (mode 0600).

pg_bindir() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$dir" ] || { echo "pg-cluster: no PostgreSQL server installed" >&2; return 1; }
  echo "$dir"
}

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

pg_cluster_start() {
  local dir=$1 port=$2 bin
  bin=$(pg_bindir) || return 1
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
  chmod 0700 "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    local pwfile="$dir/.password"
    (umask 077; head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$pwfile")
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pwfile"; fi
    pg_as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth-local=peer \
      --auth-host=scram-sha-256 --pwfile="$pwfile" -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; return 1; }
  fi
  if ! pg_as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    pg_as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -c listen_addresses=127.0.0.1 -k $dir -c max_connections=200 -c fsync=${PG_FSYNC:-on}" \
      start >/dev/null || { tail -n 20 "$dir/server.log" >&2; return 1; }
    echo "$port" > "$dir/port"
  fi
  port=$(cat "$dir/port")
  echo "host=127.0.0.1 port=$port user=postgres password=$(cat "$dir/.password") dbname=postgres sslmode=disable"
}

pg_cluster_stop() {
  local dir=$1 bin
  bin=$(pg_bindir) || return 1
  pg_as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}

# Creates database NAME in the cluster reachable by CONNINFO unless it exists.
pg_create_database() {
  local conninfo=$1 name=$2
  if ! psql "$conninfo" -tAc "SELECT 1 FROM pg_database WHERE datname = '$name'" | grep -q 1; then
    psql "$conninfo" -qc "CREATE DATABASE \"$name\"" >/dev/null
  fi
}

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$(( 20000 + RANDOM % 20000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}
