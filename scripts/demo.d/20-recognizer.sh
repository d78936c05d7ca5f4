#!/usr/bin/env bash
# Live capture through the recognition library: a tune synthesised with sox is played into a
# file-backed ALSA capture device (defined in an ALSA configuration of our own), recorded with
# melody-fingerprint --capture through MelodyCapturer and fingerprinted by MelodyRecognizer;
# the result is compared with the tool's fingerprint of the same recording read as a file.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
TOOL=${TOOL:-$ROOT/build/bin/melody-fingerprint}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

melody=(E4 G4 A4 C5 B4 G4 E4 D4 E4 A4 C5 E5 D5 B4 G4 A4)
chain=()
for ((i = 0; i < 64; i++)); do
  ((i > 0)) && chain+=(:)
  chain+=(synth 0.25 pluck "${melody[i % 16]}" fade q 0.01 0.25 0.05)
done
sox -R -n -r 8000 -c 1 -b 16 -e signed-integer -t raw "$work/recording.raw" "${chain[@]}"
echo "recording: $(($(stat -c %s "$work/recording.raw") / 16000)) s of 8000 Hz mono 16-bit PCM"

cat >"$work/asound.conf" <<CONF
pcm.!default { type plug slave.pcm "recording" }
pcm.recording {
  type file
  slave.pcm "discard"
  file "/dev/null"
  infile "$work/recording.raw"
  format "raw"
}
pcm.discard { type null }
CONF

for seconds in 15 7; do
  captured=$(ALSA_CONFIG_PATH="$work/asound.conf" "$TOOL" --capture "$seconds")
  type=$((seconds / 3 > 5 ? 5 : seconds / 3))
  from_file=$("$TOOL" --raw --type "$type" "$work/recording.raw")
  echo
  echo "--capture $seconds (type $type): $((${#captured} / 2)) bytes"
  echo "$captured"
  if [[ "$captured" == "$from_file" ]]; then
    echo "same as the fingerprint of the recording's file"
  else
    echo "DIFFERS from the fingerprint of the recording's file: $from_file" >&2
    exit 1
  fi
done

echo
echo "no capture device:"
ALSA_CONFIG_PATH="$work/asound.conf" ORVELLE_CAPTURE_DEVICE=no-such-device "$TOOL" --capture 15 ||
  echo "(exit status $?)"
