#!/usr/bin/env bash
# Uploads a generated 256 MiB file to a local kel-storage-server with kel-upload, interrupts
# the upload at about 40 % with SIGINT, resumes it from the state file, and checks the stored
# object against the source by SHA-256.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
SIZE_MIB=${SIZE_MIB:-256}

source "$ROOT/scripts/storage_server.sh"

work=$(mktemp -d)
upload_pid=
cleanup() {
  [ -n "$upload_pid" ] && kill -KILL "$upload_pid" 2>/dev/null || true
  stop_storage_server
  rm -rf "$work"
}
trap cleanup EXIT

# A token of this run only; the server accepts nothing else.
KEL_TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export KEL_TOKEN
start_storage_server "$BIN/kel-storage-server" "$work/server.out" "$work/server.log" \
  --root "$work/store" --token "$KEL_TOKEN"
url=$server_url
echo "storage server: $url (root $work/store)"

source_file="$work/take-01.wav"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$source_file"
echo "source: $SIZE_MIB MiB, sha256 $(sha256sum "$source_file" | cut -d' ' -f1)"

state="$work/upload.state"
start=$(date +%s.%N)
"$BIN/kel-upload" --bucket demo --object sessions/take-01.wav --lbs "$url/lbs" --state "$state" \
  "$source_file" >"$work/first.out" 2>"$work/first.err" &
upload_pid=$!
# The state is rewritten after every part the service accepted; its progress is in thousandths.
progress=0
while kill -0 "$upload_pid" 2>/dev/null; do
  progress=$(sed -n 's/^progress=//p' "$state" 2>/dev/null || true)
  [ -n "$progress" ] && [ "$progress" -ge 400 ] && break
  sleep 0.01
done
kill -INT "$upload_pid" 2>/dev/null || true
set +e
wait "$upload_pid"
first_exit=$?
set -e
upload_pid=
if [ "$first_exit" -ne 130 ]; then
  echo "the first run ended with exit status $first_exit before it could be interrupted:" >&2
  cat "$work/first.out" "$work/first.err" >&2
  exit 1
fi
stopped_at=$(sed -n 's/^progress=//p' "$state")
echo "interrupted with SIGINT at $((stopped_at / 10)).$((stopped_at % 10)) % (exit status 130):"
sed 's/^/  /' "$work/first.err"
echo "state file:"
grep -v '^#' "$state" | sed 's/^/  /'

"$BIN/kel-upload" --state "$state" --json >"$work/second.out" 2>"$work/second.err"
end=$(date +%s.%N)
echo "resumed: $(cat "$work/second.out")"

stored="$work/store/demo/sessions/take-01.wav"
want=$(sha256sum "$source_file" | cut -d' ' -f1)
got=$(sha256sum "$stored" | cut -d' ' -f1)
if [ "$want" != "$got" ]; then
  echo "stored object differs from the source: $got" >&2
  exit 1
fi
parts=$(grep -c '^POST ' "$work/server.log" || true)
echo
echo "summary: $SIZE_MIB MiB uploaded in two runs ($parts part uploads)," \
  "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }') s in all; stored object sha256 $got matches the source;" \
  "state file removed: $([ -e "$state" ] && echo no || echo yes)"
