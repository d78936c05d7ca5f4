#pragma once

// Live capture for melody-fingerprint: records from the default capture device through the
// recognition library's MelodyCapturer and fingerprints the recording with its
// MelodyRecognizer. Both are reached as any application reaches them, by activation and the
// public header; nothing of the library is linked in.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace melody_fingerprint {

// A capture that could not be made or used; what() is one line without the program name.
class CaptureError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called on the calling thread about ten times a second while recording: the seconds recorded
// so far and the peak level of the audio since the previous call, 0 (silence) to 1 (full scale).
using CaptureProgress = std::function<void(double seconds, double peak)>;

// The longest fingerprint type (1 to 5: 3, 6, 9, 12 or 15 s) that `seconds` of audio holds;
// 0 when seconds < 3.
int longestTypeFor(int seconds);

// Records `seconds` seconds of 8000 Hz mono 16-bit audio from the default capture device,
// feeds them to a recognizer as they arrive, and returns the recognizer's fingerprint of
// `type` (which must fit the seconds). Throws CaptureError when the library cannot be loaded,
// there is no capture device, access to it is refused, it cannot record in that format, it
// stops delivering audio for kStallSeconds, or no fingerprint comes of the recording.
std::vector<uint8_t> captureFingerprint(int seconds, int type, const CaptureProgress& progress);

// How long the device may deliver nothing before the capture gives up.
inline constexpr int kStallSeconds = 5;

// The level meter line for a progress call, without line end: a bar of the peak level in dB
// (-60 to 0 dBFS over `width` cells) and the seconds recorded of `total`.
std::string meterLine(double seconds, int total, double peak, int width = 30);

}  // namespace melody_fingerprint
