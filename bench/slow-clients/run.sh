#!/usr/bin/env bash
# A normal upload next to a crowd of slow clients: kel-upload sends a 64 MiB file to a
# kel-storage-server, first alone, then while CLIENTS connections trickle one byte a second
# (slow_clients: half of them in their request header, half in their body; reconnecting as
# soon as the server closes them). The trickling starts 15 s before the first timed round, so
# that the server has turned the first wave away and the crowd has come back. Each round is
# bounded by 60 s and checks the stored object against the source. Prints every round, the
# medians and their ratio, and the slow clients' counts.
#   bench/slow-clients/run.sh [CLIENTS (1000)] [ROUNDS (5)] [MODE (mixed)]
# SERVER=path picks another server binary. Goal: every round within 10 s.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
SERVER=${SERVER:-$BIN/kel-storage-server}
CLIENTS=${1:-1000}
ROUNDS=${2:-5}
MODE=${3:-mixed}
SIZE_MIB=64
TMPFS=${TMPFS:-/dev/shm}

for tool in "$BIN/kel-upload" "$BIN/slow_clients" "$SERVER"; do
  [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
source "$ROOT/scripts/storage_server.sh"

work=$(mktemp -d "$TMPFS/kel-slow-clients.XXXXXX")
slow_pid=
cleanup() {
  [ -z "$slow_pid" ] || kill -TERM "$slow_pid" 2>/dev/null || true
  [ -z "$slow_pid" ] || wait "$slow_pid" 2>/dev/null || true
  stop_storage_server
  rm -rf "$work"
}
trap cleanup EXIT

# The server's own soft limit follows its hard one; the benchmark's shell needs room too.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
KEL_TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export KEL_TOKEN
start_storage_server "$SERVER" "$work/server.out" "$work/server.err" --root "$work/store"
url=$server_url
source_file="$work/source.bin"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$source_file"
echo "file: $SIZE_MIB MiB on $TMPFS; server $url; $CLIENTS slow clients ($MODE); $ROUNDS rounds"

# upload OBJECT: one bounded, timed upload; prints its seconds, or "failed".
upload() {
  local object=$1 start end
  start=$(date +%s%N)
  if timeout 60 "$BIN/kel-upload" --quiet --bucket bench --object "$object" --lbs "$url/lbs" \
    --retries 0 "$source_file" >"$work/upload.out" 2>"$work/upload.err" &&
    cmp -s "$source_file" "$work/store/bench/$object"; then
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.3f s\n", ns / 1e9 }'
  else
    echo failed
  fi
  rm -f "$work/store/bench/$object"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

alone=()
for ((round = 1; round <= ROUNDS; ++round)); do
  alone+=("$(upload "alone-$round")")
  echo "round $round alone: ${alone[-1]}"
done

trickle_seconds=$((15 + ROUNDS * 70))
"$BIN/slow_clients" "${url#http://}" "$CLIENTS" "$trickle_seconds" "$MODE" >"$work/slow.out" &
slow_pid=$!
for _ in $(seq 100); do
  grep -q '^ready' "$work/slow.out" && break
  sleep 0.1
done
sleep 15

crowded=()
failures=0
for ((round = 1; round <= ROUNDS; ++round)); do
  result=$(upload "crowded-$round")
  [ "$result" = failed ] && failures=$((failures + 1))
  crowded+=("$result")
  echo "round $round with $CLIENTS slow clients: $result"
done
kill -TERM "$slow_pid"
wait "$slow_pid" || true
slow_pid=
cat "$work/slow.out" | grep -v '^ready'

alone_median=$(printf '%s\n' "${alone[@]%% s}" | grep -v failed | median)
if [ "$failures" -eq 0 ]; then
  crowded_median=$(printf '%s\n' "${crowded[@]%% s}" | median)
  echo "median: alone $alone_median s, with $CLIENTS slow clients $crowded_median s," \
    "ratio $(awk -v a="$crowded_median" -v b="$alone_median" 'BEGIN { printf "%.2f", a / b }')" \
    "(goal: within 10 s)"
else
  echo "median: alone $alone_median s; with $CLIENTS slow clients $failures of $ROUNDS rounds failed" \
    "or took over 60 s"
fi
echo "server log lines: $(wc -l <"$work/server.err"), of them 408: $(grep -c ' 408 ' "$work/server.err" || true)"
