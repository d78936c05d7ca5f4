#!/usr/bin/env bash
# Upload throughput and memory of kel-upload against curl, side by side in one run: both upload
# the same file to the same kel-storage-server, whose root and the source file lie on a tmpfs,
# alternating kel-upload and curl round by round. curl sends the parts as large as the server
# takes (256 MiB) in a loop of POSTs (curl_upload.sh). Prints each round, then the medians, the
# ratio of throughputs (kel-upload / curl, the median of the rounds' ratios) and kel-upload's
# peak resident memory (from /usr/bin/time -v).
#   bench/upload/run.sh [SIZE_MIB (1024)] [ROUNDS (5)]
# Goals: ratio at least 0.8; peak RSS of kel-upload under 32 MiB.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
SIZE_MIB=${1:-1024}
ROUNDS=${2:-5}
TMPFS=${TMPFS:-/dev/shm}

for tool in "$BIN/kel-upload" "$BIN/kel-storage-server" /usr/bin/time curl; do
  [ -x "$tool" ] || command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

source "$ROOT/scripts/storage_server.sh"

work=$(mktemp -d "$TMPFS/kel-upload-bench.XXXXXX")
cleanup() {
  stop_storage_server
  rm -rf "$work"
}
trap cleanup EXIT

KEL_TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export KEL_TOKEN
start_storage_server "$BIN/kel-storage-server" "$work/server.out" /dev/null \
  --root "$work/store" --token "$KEL_TOKEN"
url=$server_url

source_file="$work/source.bin"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$source_file"
size=$(stat -c %s "$source_file")
echo "file: $SIZE_MIB MiB on $TMPFS; server $url (root on $TMPFS); $ROUNDS rounds"

# run NAME OBJECT COMMAND...: one timed upload; prints "SECONDS RSS_KIB" and checks the stored
# object against the source.
run() {
  local object=$1
  shift
  rm -rf "$work/store/bench"
  find "$work/store/.sessions" -mindepth 1 -delete 2>/dev/null || true
  local start end
  start=$(date +%s%N)
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/run.out" 2>"$work/run.err" || {
    echo "failed: $*" >&2
    cat "$work/run.out" "$work/run.err" >&2
    exit 1
  }
  end=$(date +%s%N)
  cmp -s "$source_file" "$work/store/bench/$object" || { echo "stored $object differs" >&2; exit 1; }
  local rss
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  echo "$(((end - start) / 1000)) $rss"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mibs() { awk -v b="$size" -v us="$1" 'BEGIN { printf "%.1f", b / 1048576 / (us / 1e6) }'; }

kel_rates=() curl_rates=() ratios=() rss_list=()
for ((round = 1; round <= ROUNDS; ++round)); do
  read -r kel_us kel_rss < <(run k.bin "$BIN/kel-upload" --quiet --bucket bench --object k.bin \
    --lbs "$url/lbs" --retries 0 "$source_file")
  read -r curl_us _ < <(run c.bin bash "$HERE/curl_upload.sh" "$url/lbs" bench c.bin "$source_file")
  kel_rate=$(mibs "$kel_us")
  curl_rate=$(mibs "$curl_us")
  ratio=$(awk -v a="$kel_rate" -v b="$curl_rate" 'BEGIN { printf "%.3f", a / b }')
  echo "round $round: kel-upload $kel_rate MiB/s (peak RSS $((kel_rss / 1024)) MiB), curl $curl_rate MiB/s, ratio $ratio"
  kel_rates+=("$kel_rate") curl_rates+=("$curl_rate") ratios+=("$ratio") rss_list+=("$kel_rss")
done

kel_median=$(printf '%s\n' "${kel_rates[@]}" | median)
curl_median=$(printf '%s\n' "${curl_rates[@]}" | median)
ratio_median=$(printf '%s\n' "${ratios[@]}" | median)
rss_max=$(printf '%s\n' "${rss_list[@]}" | sort -g | tail -1)
rss_median=$(printf '%s\n' "${rss_list[@]}" | median)
echo
echo "median throughput: kel-upload $kel_median MiB/s, curl $curl_median MiB/s"
echo "median ratio kel-upload/curl: $ratio_median (goal >= 0.8)"
echo "kel-upload peak RSS: median $(awk -v k="$rss_median" 'BEGIN { printf "%.1f", k / 1024 }') MiB," \
  "max $(awk -v k="$rss_max" 'BEGIN { printf "%.1f", k / 1024 }') MiB (goal < 32 MiB)"
