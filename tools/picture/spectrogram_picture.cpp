/*
 * Draws a spectrogram with coloured marks and a colour key into an RGB buffer in memory and saves
 * it as a PNG file. The buffer is the state that the drawing methods share, and later calls paint
 * over earlier ones, so the spectrogram has to be drawn before the marks. Time runs to the right
 * and frequency upwards, below a few rows kept for the key.
 */
#include "spectrogram_picture.h"

#include <kiss_fftr.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>

namespace melody_picture {
namespace {

constexpr int kFrame = 1024;
constexpr int kKeyRows = 6;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// libpng reports its errors by longjmp, so this holds nothing with a destructor.
bool writeRows(std::FILE* f, png_bytep* rows, int width, int height) {
  // Without handlers of our own libpng uses its defaults, which jump to the setjmp point below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  // Returns 0 now and non-zero if a later libpng call fails, so it has to come before the first
  // call that writes.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// width_, height_ and rgb_ are computed from members set before them, so the class must declare
// the members in this order. A size below 1 is raised to 1, and the picture starts black.
SpectrogramPicture::SpectrogramPicture(int frames, int scale)
    : frames_(std::max(frames, 1)),
      scale_(std::max(scale, 1)),
      width_(frames_ * scale_),
      height_(kBands + kKeyRows),
      rgb_(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3, 0) {}

// Points outside the picture are dropped, so callers may draw across its edges. With a width of
// 10, the point (2, 1) starts at byte (1 * 10 + 2) * 3 = 36.
void SpectrogramPicture::put(int x, int y, Rgb c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  uint8_t* p = &rgb_[(static_cast<size_t>(y) * static_cast<size_t>(width_) + x) * 3];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
}

// Works in two passes, because the grey of a point depends on the loudest level in the whole
// picture.
void SpectrogramPicture::drawSpectrogram(const int16_t* pcm, size_t count, int64_t firstSample) {
  std::unique_ptr<kiss_fftr_state, decltype(&kiss_fftr_free)> fft(
      kiss_fftr_alloc(kFrame, 0, nullptr, nullptr), kiss_fftr_free);
  if (!fft) throw std::bad_alloc();
  std::vector<float> window(kFrame), in(kFrame);
  for (int i = 0; i < kFrame; ++i) {
    window[i] = static_cast<float>(0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (kFrame - 1)));
  }
  std::vector<kiss_fft_cpx> out(kFrame / 2 + 1);
  std::vector<float> db(static_cast<size_t>(frames_) * kBands, -1e9f);
  float loudest = -1e9f;
  for (int c = 0; c < frames_; ++c) {
    const int64_t start = firstSample + int64_t{kHop} * c;
    // A column without a full frame of samples keeps the -1e9 marker and is not painted;
    // `firstSample` may thus be negative or near the end.
    if (start < 0 || start + kFrame > static_cast<int64_t>(count)) continue;
    for (int i = 0; i < kFrame; ++i) in[i] = window[i] * pcm[start + i] / 32768.0f;
    kiss_fftr(fft.get(), in.data(), out.data());
    for (int b = 0; b < kBands; ++b) {
      const kiss_fft_cpx& x = out[b + kFirstBin];
      // The small addend keeps the logarithm finite: digital silence gives -120 dB, well above the
      // marker for a column without data.
      const float level = 10.0f * std::log10(x.r * x.r + x.i * x.i + 1e-12f);
      db[static_cast<size_t>(c) * kBands + b] = level;
      loudest = std::max(loudest, level);
    }
  }
  for (int c = 0; c < frames_; ++c) {
    for (int b = 0; b < kBands; ++b) {
      const float level = db[static_cast<size_t>(c) * kBands + b];
      if (level < -1e8f) continue;
      // Shows the top 60 dB: the loudest point gets grey 200, one 30 dB below it 100, and 60 dB or
      // more below it 0.
      const float v = std::clamp((level - (loudest - 60.0f)) / 60.0f, 0.0f, 1.0f);
      const auto grey = static_cast<uint8_t>(std::lround(v * 200.0f));
      for (int x = 0; x < scale_; ++x) put(c * scale_ + x, height_ - 1 - b, {grey, grey, grey});
    }
  }
}

void SpectrogramPicture::mark(double frame, int band, Rgb colour, int radius) {
  // The centre of the column: frame 10 at scale 4 gives 42.
  const int cx = static_cast<int>(std::lround(frame * scale_ + scale_ / 2.0));
  const int cy = height_ - 1 - band;
  if (band < 0 || band >= kBands) return;
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      // Keeps a mark on a high band from spilling into the key; put clips the other sides.
      if (cy + dy >= kKeyRows) put(cx + dx, cy + dy, colour);
    }
  }
}

void SpectrogramPicture::key(const std::vector<Rgb>& colours) {
  const int cell = 24;
  for (size_t k = 0; k < colours.size(); ++k) {
    for (int y = 1; y < kKeyRows - 1; ++y) {
      // Swatches are 20 pixels wide, 24 apart: the first covers x 2 to 21, the second starts at
      // 26.
      for (int x = 0; x < cell - 4; ++x) put(static_cast<int>(k) * cell + x + 2, y, colours[k]);
    }
  }
}

void SpectrogramPicture::writePng(const std::string& path) const {
  // Written whole to a new file beside it, then renamed over `path`: an existing file there is
  // replaced only by a complete picture, never truncated.
  std::string temp = path + ".XXXXXX";
  // mkstemp replaces the XXXXXX in `temp` with the name it chose. Being in the same folder, the
  // file can be renamed without crossing file systems.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw PictureError("cannot write " + path + ": " + std::strerror(errno));
  std::unique_ptr<std::FILE, FileClose> f(::fdopen(fd, "wb"));
  if (!f) {
    // Saved first, because close and unlink may change errno. The descriptor is closed by hand
    // since no FILE took it over.
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw PictureError("cannot write " + path + ": " + std::strerror(err));
  }
  std::vector<png_bytep> rows(static_cast<size_t>(height_));
  for (int y = 0; y < height_; ++y) {
    rows[y] = const_cast<png_bytep>(&rgb_[static_cast<size_t>(y) * width_ * 3]);
  }
  std::string failure;
  if (!writeRows(f.get(), rows.data(), width_, height_)) failure = "libpng failed";
  if (failure.empty() && (std::fflush(f.get()) != 0 || std::ferror(f.get()))) {
    failure = std::strerror(errno);
  }
  // release() keeps the deleter from closing the file a second time. Closing can report a late
  // write error, so it comes before the rename; an earlier failure keeps its message.
  if (std::fclose(f.release()) != 0 && failure.empty()) failure = std::strerror(errno);
  // mkstemp creates the file for its owner alone; this lets others read the picture.
  if (failure.empty() && ::chmod(temp.c_str(), 0644) != 0) failure = std::strerror(errno);
  if (failure.empty() && ::rename(temp.c_str(), path.c_str()) != 0) failure = std::strerror(errno);
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    throw PictureError("cannot write " + path + ": " + failure);
  }
}

}  // namespace melody_picture
