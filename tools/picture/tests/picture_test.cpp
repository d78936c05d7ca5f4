// The spectrogram picture: a tone lights its band, marks take their colour, and the PNG reads
// back with the picture's size.

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "spectrogram_picture.h"
#include "testing/temp_dir.h"

namespace melody_picture {
namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

Image readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) throw std::runtime_error("read");
  image.format = PNG_FORMAT_RGB;
  Image out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    throw std::runtime_error("decode");
  }
  return out;
}

TEST(SpectrogramPicture, DrawsTheSpectrumAndTheMarks) {
  // 1000 Hz is FFT bin 128 of 7.8125 Hz, band 88.
  std::vector<int16_t> pcm(8000 * 2);
  for (size_t t = 0; t < pcm.size(); ++t) {
    pcm[t] = static_cast<int16_t>(10000 * std::sin(2 * std::numbers::pi * 1000.0 * t / 8000));
  }
  SpectrogramPicture picture(20, 3);
  picture.drawSpectrogram(pcm.data(), pcm.size(), 0);
  picture.mark(10, 300, {255, 0, 0});
  orvelle::test::TempDir dir("melody-picture");
  picture.writePng(dir.file("p.png"));

  const Image image = readPng(dir.file("p.png"));
  ASSERT_EQ(image.width, 60);
  const int bottom = image.height - 1;  // band 0
  EXPECT_EQ(image.height, kBands + 6);
  const uint8_t* tone = image.at(15, bottom - 88);
  const uint8_t* away = image.at(15, bottom - 250);
  EXPECT_GT(tone[0], 150);
  EXPECT_LT(away[0], 40);
  EXPECT_EQ(tone[0], tone[1]);  // grey
  const uint8_t* mark = image.at(31, bottom - 300);
  EXPECT_EQ(mark[0], 255);
  EXPECT_EQ(mark[1], 0);
  // Frames past the audio stay black: 2 s hold 30 frames, so frame 19 is drawn, but a picture
  // that starts 1.5 s in has only frames up to 7 inside.
  SpectrogramPicture late(20, 1);
  late.drawSpectrogram(pcm.data(), pcm.size(), 12000);
  late.writePng(dir.file("late.png"));
  const Image l = readPng(dir.file("late.png"));
  EXPECT_GT(l.at(2, bottom - 88)[0], 150);
  EXPECT_EQ(l.at(15, bottom - 88)[0], 0);
}

TEST(SpectrogramPicture, AnUnwritablePathIsAnError) {
  SpectrogramPicture picture(4, 1);
  EXPECT_THROW(picture.writePng("/nonexistent-folder/p.png"), PictureError);
}

}  // namespace
}  // namespace melody_picture
