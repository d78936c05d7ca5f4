#!/usr/bin/env bash
# Compares two builds of melody-fingerprint byte for byte over a set of synthesised inputs:
# tones inside and outside the analysed band, mixes at several levels, noise, chirps, clicks in
# digital silence, plucked melodies, several durations. For every input it compares the hex of all
# five types, the landmarks with their values, and the hex under other block sizes.
#
# usage: compare_fingerprints.sh OLD_TOOL NEW_TOOL
# Exits 0 when every output (including error messages and exit codes) is identical.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 OLD_TOOL NEW_TOOL" >&2
  exit 2
fi
old=$1
new=$2
work=$(mktemp -d)
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT

# make NAME SOX-EFFECTS...: 8000 Hz mono signed 16-bit raw, repeatable noise, no dither.
make() {
  local name=$1
  shift
  sox -R -D -n -r 8000 -c 1 -b 16 -e signed -t raw "$work/$name.raw" "$@"
}

notes=(A3 C4 E4 A4 G4 E4 D4 B3 C4 E4 G4 C5 B4 G4 E4 D4)
melody() {  # melody SECONDS-PER-NOTE COUNT
  local chain=() i
  for ((i = 0; i < $2; i++)); do
    ((i > 0)) && chain+=(:)
    chain+=(synth "$1" pluck "${notes[i % 16]}" sine "${notes[(i + 5) % 16]}" fade q 0.01 "$1" 0.02)
  done
  printf '%s\n' "${chain[@]}"
}

make tone440 synth 15 sine 440 vol 0.5
make tone1000_20s synth 20 sine 1000 vol 0.3
make tone3400 synth 9 sine 3400 vol 0.5
make tone250 synth 15 sine 250 vol 0.5
make tone3600 synth 15 sine 3600 vol 0.5
make square500 synth 15 square 500 vol 0.2
make mix3 synth 15 sine 440 sine 660 sine 880 remix - vol 0.3
make mix_quiet synth 15 sine 523 sine 784 sine 1046 remix - vol 0.001
make mix_clipped synth 15 sine 330 sine 495 remix - gain 12
make white synth 15 whitenoise vol 0.5
make pink synth 15 pinknoise vol 0.5
make brown synth 15 brownnoise vol 0.5
make white_faint synth 15 whitenoise vol 0.0005
make chirp_up synth 15 sine 100-4000 vol 0.5
make chirp_down_exp synth 15 sine 4000:100 vol 0.5
make chirp_square synth 12 square 200-2000 vol 0.3
make tremolo synth 15 sine 700 vol 0.5 tremolo 3 80
make tone_in_noise synth 15 sine 1200 whitenoise remix - vol 0.2
make clicks synth 0.003 whitenoise vol 0.8 pad 0 0.497 repeat 31
make clicks_sparse synth 0.001 whitenoise pad 0 1.3 repeat 12
make silence synth 15 sine 440 vol 0
make silence_then_tone synth 5 sine 440 vol 0 : synth 10 sine 880 vol 0.5
make tone_then_silence synth 4 sine 880 vol 0.5 : synth 11 sine 880 vol 0
mapfile -t chain < <(melody 0.25 64)
make melody_fast "${chain[@]}"
mapfile -t chain < <(melody 0.6 26)
make melody_slow "${chain[@]}"
mapfile -t chain < <(melody 0.25 64)
make melody_reverb "${chain[@]}" reverb 40 gain -n -3
mapfile -t chain < <(melody 0.2 20)
make melody_3s "${chain[@]}" trim 0 3
mapfile -t chain < <(melody 0.2 20)
make melody_3_2s "${chain[@]}" trim 0 3.2
mapfile -t chain < <(melody 0.3 30)
make melody_6_5s "${chain[@]}" trim 0 6.5
mapfile -t chain < <(melody 0.3 40)
make melody_9_1s "${chain[@]}" trim 0 9.1
mapfile -t chain < <(melody 0.3 50)
make melody_12s "${chain[@]}" trim 0 12
mapfile -t chain < <(melody 0.15 120)
make melody_30s "${chain[@]}" trim 0 30
make chord_pluck synth 15 pluck C3 pluck E3 pluck G3 pluck C4 remix - vol 0.5
make trapezium synth 15 trapezium 300-3000 vol 0.4
make drum_like synth 0.05 brownnoise fade q 0 0.05 0.05 pad 0 0.2 repeat 59

run() {  # run TOOL INPUT: every output the comparison looks at, with exit codes
  local tool=$1 input=$2 type block out rc
  for type in 1 2 3 4 5; do
    out=$("$tool" --raw --type "$type" "$input" 2>&1) && rc=0 || rc=$?
    echo "type $type rc=$rc $out"
  done
  out=$("$tool" --raw --landmarks "$input" 2>&1) && rc=0 || rc=$?
  echo "landmarks rc=$rc $(wc -l <<<"$out") lines $(sha256sum <<<"$out")"
  for block in 1000 383 8000; do
    out=$("$tool" --raw --block "$block" "$input" 2>&1) && rc=0 || rc=$?
    echo "block $block rc=$rc $out"
  done
}

cases=0
differing=0
for input in "$work"/*.raw; do
  name=$(basename "$input" .raw)
  run "$old" "$input" >"$work/$name.old"
  run "$new" "$input" >"$work/$name.new"
  cases=$((cases + 1))
  if ! cmp -s "$work/$name.old" "$work/$name.new"; then
    differing=$((differing + 1))
    echo "DIFFERS: $name"
    diff "$work/$name.old" "$work/$name.new" | head -6
  fi
done
fingerprints=$(cat "$work"/*.old | grep -c -E '^(type|block)' || true)
empty=$(cat "$work"/*.old | grep -E '^(type|block)' | grep -c -v ' rc=0 ' || true)
echo "$cases inputs, $fingerprints fingerprint runs ($empty of them errors), $differing inputs differ"
[ "$differing" -eq 0 ]
