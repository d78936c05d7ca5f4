#!/usr/bin/env bash
# Upload throughput, CPU and memory of kel-upload against curl, side by side: both upload the
# same file to the same kel-storage-server (root and source file on a tmpfs), alternating
# kel-upload and curl round by round, the clients pinned to CLIENT_CPUS. curl posts the file in
# 64 MiB requests (the largest part kel-upload sends), each from a new curl process and so on a
# new connection (curl_upload.sh).
#
#   bench/upload/run.sh [--rtt MS] [--rate-mbit MBIT] [--faults SPEC] [SIZE_MIB (1024)] [ROUNDS (5)]
#
# --rtt MS puts the benchmark's delay proxy (delay-proxy, built beside the tools) between the
#   clients and the server: both directions delayed by half the round trip, a new connection's
#   first byte by one round trip more; --rate-mbit adds a bandwidth limit to it.
# --faults SPEC compares kel-upload against itself instead: each round one fault-free upload
#   and one to a second server that injects SPEC (kel-upload --retries 1000 resumes), and the
#   ratio is faulty time / fault-free time (no curl).
# BIN (build/bin) holds kel-upload; SERVER and PROXY default to the ones beside it.
#
# Prints each round, then the medians: throughput of both, the ratio kel-upload/curl (the
# median of the rounds' ratios), the parts kel-upload sent, CPU seconds (user + system) per GiB
# of both, and kel-upload's peak RSS, and one summary line. curl's CPU includes the small shell
# loop around it.
# Goals (256 MiB and 2 GiB, two client cores): ratio >= 0.9 at 0 ms, >= 0.8 at 20 and 100 ms;
# CPU per GiB <= 1.1 x curl's; peak RSS < 32 MiB; drop:0.2 on 32 MiB at most 3 x fault-free.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
SERVER=${SERVER:-$BIN/kel-storage-server}
PROXY=${PROXY:-$BIN/delay-proxy}
TMPFS=${TMPFS:-/dev/shm}
CLIENT_CPUS=${CLIENT_CPUS:-0,1}
PART_MIB=64

rtt=0 rate='' faults=''
positional=()
while (($#)); do
  case $1 in
    --rtt) rtt=$2; shift 2 ;;
    --rate-mbit) rate=$2; shift 2 ;;
    --faults) faults=$2; shift 2 ;;
    -h | --help) sed -n '2,23p' "$0"; exit 0 ;;
    *) positional+=("$1"); shift ;;
  esac
done
SIZE_MIB=${positional[0]:-1024}
ROUNDS=${positional[1]:-5}

for tool in "$BIN/kel-upload" "$SERVER" /usr/bin/time curl taskset; do
  [ -x "$tool" ] || command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
if [ "$rtt" != 0 ] || [ -n "$rate" ]; then
  [ -x "$PROXY" ] || { echo "missing: $PROXY (built with ORVELLE_BENCH)" >&2; exit 1; }
fi

work=$(mktemp -d "$TMPFS/kel-upload-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

KEL_TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export KEL_TOKEN

# wait_line FILE: the first "listening ..." line of FILE, within 10 s.
wait_line() {
  for _ in $(seq 100); do
    grep -q '^listening ' "$1" 2>/dev/null && break
    sleep 0.1
  done
  sed -n 's/^listening //p' "$1" | head -1
}

# serve NAME [SERVER ARGS...]: starts a server (and the proxy in front of it when asked for);
# sets url to what the clients are given and log to the server's request log.
serve() {
  local name=$1
  shift
  local port proxy_port=
  "$SERVER" --bind 127.0.0.1 --port 0 --root "$work/$name" --token "$KEL_TOKEN" \
    --hosts 1 "$@" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  local server
  server=$(wait_line "$work/$name.out")
  [ -n "$server" ] || { echo "kel-storage-server did not start" >&2; exit 1; }
  log=$work/$name.log
  url=$server
  if [ "$rtt" != 0 ] || [ -n "$rate" ]; then
    "$PROXY" --target "${server#http://}" --rtt-ms "$rtt" ${rate:+--rate-mbit "$rate"} \
      >"$work/$name.proxy" &
    pids+=($!)
    proxy_port=$(wait_line "$work/$name.proxy")
    [ -n "$proxy_port" ] || { echo "delay-proxy did not start" >&2; exit 1; }
    # The server again on its port, now naming the proxy in its load-balancing reply.
    kill -TERM "${pids[-2]}"
    wait "${pids[-2]}" 2>/dev/null || true
    port=${server##*:}
    "$SERVER" --bind 127.0.0.1 --port "$port" --root "$work/$name" \
      --token "$KEL_TOKEN" --hosts 1 --advertise "127.0.0.1:$proxy_port" "$@" \
      >"$work/$name.out" 2>"$work/$name.log" &
    pids[-2]=$!
    [ -n "$(wait_line "$work/$name.out")" ] || { echo "kel-storage-server did not restart" >&2; exit 1; }
    url=http://127.0.0.1:$proxy_port
  fi
}

source_file="$work/source.bin"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$source_file"
size=$(stat -c %s "$source_file")
link="no delay"
[ "$rtt" != 0 ] && link="$rtt ms round trip"
[ -n "$rate" ] && link+=", $rate Mbit/s"
echo "file: $SIZE_MIB MiB on $TMPFS; $link; clients on CPUs $CLIENT_CPUS; $ROUNDS rounds"

serve clean
clean_url=$url clean_log=$log
if [ -n "$faults" ]; then
  serve faulty --faults "$faults"
  faulty_url=$url faulty_log=$log
else
  # curl's requests, cut beforehand so that curl reads each from a file of known length.
  mkdir -p "$work/pieces"
  split -b "${PART_MIB}M" -d -a 4 "$source_file" "$work/pieces/p"
fi

# run ROOT LOG OBJECT COMMAND...: one timed upload, the client pinned; prints
# "MICROSECONDS CPU_SECONDS RSS_KIB POSTS" and checks the stored object against the source.
run() {
  local store=$1 log=$2 object=$3
  shift 3
  rm -rf "${store:?}/bench"
  find "$store/.sessions" -mindepth 1 -delete 2>/dev/null || true
  local before after start end
  before=$(grep -c '^POST ' "$log" || true)
  start=$(date +%s%N)
  taskset -c "$CLIENT_CPUS" /usr/bin/time -f '%U %S %M' -o "$work/time.txt" "$@" \
    >"$work/run.out" 2>"$work/run.err" || {
    echo "failed: $*" >&2
    cat "$work/run.out" "$work/run.err" >&2
    exit 1
  }
  end=$(date +%s%N)
  after=$(grep -c '^POST ' "$log" || true)
  cmp -s "$source_file" "$store/bench/$object" || { echo "stored $object differs" >&2; exit 1; }
  local user sys rss
  read -r user sys rss <"$work/time.txt"
  echo "$(((end - start) / 1000)) $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $rss $((after - before))"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mibs() { awk -v b="$size" -v us="$1" 'BEGIN { printf "%.1f", b / 1048576 / (us / 1e6) }'; }
per_gib() { awk -v b="$size" -v c="$1" 'BEGIN { printf "%.3f", c / (b / 1073741824) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

kel_upload() {
  local url=$1 object=$2
  shift 2
  echo "$BIN/kel-upload" --quiet --bucket bench --object "$object" --lbs "$url/lbs" "$@" \
    "$source_file"
}

kel_rates=() other_rates=() ratios=() rss_list=() parts=() kel_cpu=() other_cpu=()
for ((round = 1; round <= ROUNDS; ++round)); do
  # shellcheck disable=SC2046
  read -r kel_us kel_cpu_s kel_rss kel_posts < <(run "$work/clean" "$clean_log" k.bin \
    $(kel_upload "$clean_url" k.bin --retries 0))
  if [ -n "$faults" ]; then
    # shellcheck disable=SC2046
    read -r other_us other_cpu_s _ _ < <(run "$work/faulty" "$faulty_log" f.bin \
      $(kel_upload "$faulty_url" f.bin --retries 1000))
    other=faulty
  else
    read -r other_us other_cpu_s _ _ < <(run "$work/clean" "$clean_log" c.bin \
      bash "$HERE/curl_upload.sh" "$clean_url/lbs" bench c.bin "$work/pieces")
    other=curl
  fi
  kel_rate=$(mibs "$kel_us") other_rate=$(mibs "$other_us")
  ratio=$(awk -v a="$kel_rate" -v b="$other_rate" 'BEGIN { printf "%.3f", a / b }')
  [ -n "$faults" ] && ratio=$(awk -v a="$kel_us" -v b="$other_us" 'BEGIN { printf "%.2f", b / a }')
  echo "round $round: kel-upload $kel_rate MiB/s ($kel_posts parts, $(per_gib "$kel_cpu_s") CPU s/GiB," \
    "peak RSS $(mib "$kel_rss") MiB), $other $other_rate MiB/s ($(per_gib "$other_cpu_s") CPU s/GiB)," \
    "ratio $ratio"
  kel_rates+=("$kel_rate") other_rates+=("$other_rate") ratios+=("$ratio") rss_list+=("$kel_rss")
  parts+=("$kel_posts") kel_cpu+=("$(per_gib "$kel_cpu_s")") other_cpu+=("$(per_gib "$other_cpu_s")")
done

m() { printf '%s\n' "$@" | median; }
kel_median=$(m "${kel_rates[@]}") other_median=$(m "${other_rates[@]}") ratio_median=$(m "${ratios[@]}")
kel_cpu_median=$(m "${kel_cpu[@]}") other_cpu_median=$(m "${other_cpu[@]}")
cpu_ratio=$(awk -v a="$kel_cpu_median" -v b="$other_cpu_median" 'BEGIN { printf "%.2f", a / b }')
rss_max=$(printf '%s\n' "${rss_list[@]}" | sort -g | tail -1)
echo
echo "median throughput: kel-upload $kel_median MiB/s, $other $other_median MiB/s"
if [ -n "$faults" ]; then
  echo "median time with faults $faults / fault-free: $ratio_median (goal <= 3)"
else
  echo "median ratio kel-upload/curl: $ratio_median"
  echo "CPU s per GiB: kel-upload $kel_cpu_median, curl $other_cpu_median (ratio $cpu_ratio, goal <= 1.1)"
fi
echo "kel-upload parts: median $(m "${parts[@]}"); peak RSS max $(mib "$rss_max") MiB (goal < 32 MiB)"
echo "row: size=${SIZE_MIB}MiB rtt=${rtt}ms rate=${rate:-none} faults=${faults:-none}" \
  "kel=${kel_median}MiB/s $other=${other_median}MiB/s ratio=$ratio_median parts=$(m "${parts[@]}")" \
  "cpu_per_gib=$kel_cpu_median/$other_cpu_median rss_max=$(mib "$rss_max")MiB"
