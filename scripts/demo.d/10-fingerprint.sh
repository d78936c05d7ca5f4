#!/usr/bin/env bash
# Fingerprints a real recording: a 20 s tune synthesised with sox (plucked-string melody over a
# sine bass, 44.1 kHz stereo WAV), for all five fingerprint types, with the landmark counts of
# each shift.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
TOOL=${TOOL:-$ROOT/build/bin/melody-fingerprint}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

melody=(A3 C4 E4 A4 G4 E4 D4 B3 C4 E4 G4 C5 B4 G4 E4 D4)
bass=(A2 A2 A2 A2 E2 E2 E2 E2 C2 C2 C2 C2 G2 G2 G2 G2)
chain=()
for ((i = 0; i < 80; i++)); do
  ((i > 0)) && chain+=(:)
  chain+=(synth 0.25 pluck "${melody[i % 16]}" sine "${bass[i % 16]}" fade q 0.01 0.25 0.05)
done
sox -R -n -r 44100 -c 2 -b 16 "$work/tune.wav" "${chain[@]}"
sox -R "$work/tune.wav" "$work/recording.wav" reverb 25 gain -n -3
echo "recording: $(soxi -d "$work/recording.wav"), $(soxi -r "$work/recording.wav") Hz," \
  "$(soxi -c "$work/recording.wav") channels"

for type in 1 2 3 4 5; do
  json=$("$TOOL" --type "$type" --json "$work/recording.wav")
  seconds=$(sed -E 's/.*"seconds":([0-9]+).*/\1/' <<<"$json")
  counts=$(sed -E 's/.*"landmarks":\[([0-9,]+)\].*/\1/; s/,/ /g' <<<"$json")
  hex=$("$TOOL" --type "$type" "$work/recording.wav")
  echo
  echo "type $type (${seconds} s): $((${#hex} / 2)) bytes; landmarks per shift 0..3: $counts"
  echo "$hex"
done
