#pragma once

// The progress line that kel-upload keeps updating on a terminal:
//    40.2%  102.9 MiB of 256.0 MiB  85.1 MiB/s  0:02 left

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kel_upload_tool {

// Bytes of a file of `size` bytes that `permille` thousandths stand for, without overflow.
int64_t bytesOfPermille(int64_t size, int64_t permille);

// "1023 B", "1.5 KiB", "102.9 MiB", "4.0 GiB", ...
std::string formatBytes(double bytes);

// One progress line without line end. `size` -1 means unknown (only the percent is shown);
// `sentThisRun` bytes took `seconds`; the rate and the time left are shown once there is one.
std::string formatProgressLine(int64_t permille, int64_t size, int64_t sentThisRun, double seconds);

// Writes the line to `out` (a terminal) in place: at most ten times a second, always for the
// first and the last report. Not thread-safe; the upload thread owns it.
class ProgressMeter final {
 public:
  // enabled false makes every call do nothing.
  ProgressMeter(std::FILE* out, bool enabled, int64_t size);

  // A report of `permille` thousandths held by the service.
  void update(int64_t permille);
  // Ends the line if one is shown, so that other text can follow; the next update starts a
  // new one.
  void breakLine();

 private:
  using Clock = std::chrono::steady_clock;
  std::FILE* out_;
  bool enabled_;
  int64_t size_;
  bool started_ = false;
  bool lineOpen_ = false;
  int64_t startBytes_ = 0;
  Clock::time_point startTime_;
  Clock::time_point lastDraw_;
};

}  // namespace kel_upload_tool
