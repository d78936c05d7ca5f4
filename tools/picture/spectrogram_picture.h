#pragma once

// A picture of a stretch of audio as the fingerprint engine sees it: time runs left to right in
// frames of 512 samples (64 ms at 8000 Hz), frequency bottom to top over the engine's 403 bands
// (FFT bins 40 to 442, 312 to 3453 Hz), each cell `scale` pixels wide and one pixel high. The
// background is a grey spectrogram of 1024-sample Hamming-windowed frames, in dB from the
// loudest cell down 60 dB; marks (peaks) are small coloured squares drawn over it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace melody_picture {

// A picture that cannot be written; what() is one line naming the file.
class PictureError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Rgb {
  uint8_t r, g, b;
};

inline constexpr int kBands = 403;
inline constexpr int kFirstBin = 40;
inline constexpr int kHop = 512;

class SpectrogramPicture final {
 public:
  // `frames` >= 1 columns of cells, each `scale` >= 1 pixels wide; a black background.
  SpectrogramPicture(int frames, int scale);

  int frames() const { return frames_; }

  // Grey background from 8000 Hz mono PCM: column c shows the frame that starts at sample
  // firstSample + 512 * c (frames that reach outside the audio stay black).
  void drawSpectrogram(const int16_t* pcm, size_t count, int64_t firstSample);

  // A square of (2 * radius + 1) pixels around the cell (frame, band); frame may be fractional
  // and parts outside the picture are cut off.
  void mark(double frame, int band, Rgb colour, int radius = 1);

  // A band of `height` pixels at the top, for a row of coloured keys (what each mark colour is).
  void key(const std::vector<Rgb>& colours);

  // Writes the picture as an 8-bit RGB PNG into a new file in the same folder and renames it
  // to `path`, so a file there is replaced only by a whole picture. Throws PictureError.
  void writePng(const std::string& path) const;

 private:
  void put(int x, int y, Rgb c);

  int frames_;
  int scale_;
  int width_;
  int height_;
  std::vector<uint8_t> rgb_;
};

}  // namespace melody_picture
