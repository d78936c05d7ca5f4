#!/usr/bin/env bash
# Recognises music: three melodies synthesised with sox go into a melody-match index; then an
# excerpt of one of them played 2 % fast under white noise, the fingerprint bytes of another, and
# a melody the index does not hold are queried.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
TOOL=${TOOL:-$ROOT/build/bin/melody-match}
FINGERPRINT=${FINGERPRINT:-$ROOT/build/bin/melody-fingerprint}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A melody of 120 quarter-second notes drawn from a pentatonic scale by a seeded generator.
melody() {
  local seed=$1 out=$2 chain=() notes=(C4 D4 E4 G4 A4 C5 D5 E5 G5 A5)
  RANDOM=$seed
  for ((i = 0; i < 120; i++)); do
    ((i > 0)) && chain+=(:)
    chain+=(synth 0.25 pluck "${notes[RANDOM % 10]}" sine "${notes[RANDOM % 5]}" fade q 0.01 0.25 0.05)
  done
  sox -R -n -r 44100 -c 2 -b 16 "$out" "${chain[@]}"
}
for n in 1 2 3 4; do melody "$n" "$work/melody-$n.wav"; done

"$TOOL" add "$work/index" "$work"/melody-{1,2,3}.wav -j 3
"$TOOL" stats "$work/index"

echo
echo "query: melody-2 from 11.5 s, 8 s, 2 % fast, white noise at about 10 dB below it"
sox -R "$work/melody-2.wav" "$work/cut.wav" trim 11.5 8 speed 1.02
sox -R -n -r 44100 -c 2 "$work/noise.wav" synth 8 whitenoise vol 0.05
sox -R -m "$work/cut.wav" "$work/noise.wav" "$work/query.wav"
"$TOOL" query "$work/index" "$work/query.wav" --image "$work/match.png"

echo
echo "query: the 9 s fingerprint bytes of melody-3 from 20 s"
sox -R "$work/melody-3.wav" "$work/cut3.wav" trim 20 10
"$FINGERPRINT" --type 3 -o "$work/cut3.fp" "$work/cut3.wav"
"$TOOL" query "$work/index" --fingerprint "$work/cut3.fp"

echo
echo "query: melody-4, which is not in the index"
sox -R "$work/melody-4.wav" "$work/cut4.wav" trim 5 10
"$TOOL" query "$work/index" "$work/cut4.wav" || echo "(exit status $?)"
