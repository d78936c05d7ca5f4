# A kel-storage-server for the demo and benchmark scripts, on a free loopback port. Source it.

server_pid=
server_url=

# start_storage_server BINARY STDOUT_FILE STDERR_FILE ARGS...: starts the server with ARGS (on
# top of --bind 127.0.0.1, and --port 0 unless ARGS name a port), waits up to 10 s for its
# "listening" line and sets server_pid and server_url; returns non-zero when the server did not
# start.
start_storage_server() {
  local binary=$1 out=$2 err=$3 port=(--port 0) arg
  shift 3
  for arg in "$@"; do
    case $arg in --port | --port=*) port=() ;; esac
  done
  "$binary" --bind 127.0.0.1 "${port[@]}" "$@" >"$out" 2>"$err" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q '^listening ' "$out" && break
    sleep 0.1
  done
  server_url=$(sed -n 's/^listening //p' "$out")
  [ -n "$server_url" ] || { echo "kel-storage-server did not start" >&2; return 1; }
}

# stop_storage_server: SIGTERM stops the server; a bounded wait, then SIGKILL, so that the
# script never hangs.
stop_storage_server() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
