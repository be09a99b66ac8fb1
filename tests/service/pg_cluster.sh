#!/usr/bin/env bash
# A private PostgreSQL cluster for the service's tests and benchmarks, in a
# fresh temporary folder, run as an unprivileged user (nobody when we are root),
# reached through a Unix socket in that folder only.
#   pg_cluster.sh start STATE   starts it; STATE.url then holds its address
#   pg_cluster.sh stop STATE    stops it and removes the folder
#   pg_cluster.sh pause STATE   stops the server and keeps its data
#   pg_cluster.sh resume STATE  starts a paused server again
set -euo pipefail
action=$1
state=$2
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bin" ]; then
  echo "PostgreSQL server not installed (run tools/bootstrap)" >&2
  exit 1
fi
runas=()
if [ "$(id -u)" -eq 0 ]; then runas=(runuser -u nobody --); fi

case "$action" in
start)
  [ -f "$state" ] && "$0" stop "$state"
  dir=$(mktemp -d /tmp/fendrel-pg.XXXXXX)
  chmod 700 "$dir"
  if [ "$(id -u)" -eq 0 ]; then chown nobody: "$dir"; fi
  echo "$dir" >"$state"
  "${runas[@]}" "$bin/initdb" -D "$dir/data" -U fendrel --auth=trust -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  "${runas[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses='' -k $dir -c max_connections=200" start >/dev/null ||
    { cat "$dir/server.log" >&2; exit 1; }
  echo "postgresql:///postgres?host=$dir&user=fendrel" >"$state.url"
  ;;
pause)
  dir=$(cat "$state")
  "${runas[@]}" "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
  ;;
resume)
  dir=$(cat "$state")
  "${runas[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses='' -k $dir -c max_connections=200" start >/dev/null ||
    { cat "$dir/server.log" >&2; exit 1; }
  ;;
stop)
  if [ -f "$state" ]; then
    dir=$(cat "$state")
    "${runas[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
  fi
  rm -f "$state" "$state.url"
  ;;
*)
  echo "usage: $0 start|stop|pause|resume STATE" >&2
  exit 2
  ;;
esac
