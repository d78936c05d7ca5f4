#pragma once

// The progress line that kel-upload keeps updating on a terminal:
//    40.2%  102.9 MiB of 256.0 MiB  85.1 MiB/s  0:02 left

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kel_upload_tool {

// Bytes of a file of `size` bytes that `permille` thousandths stand for, without overflow.
int64_t bytesOfPermille(int64_t size, int64_t permille);

// "1023 B", "1.5 KiB", "102.9 MiB", "4.0 GiB", ...
std::string formatBytes(double bytes);

// The fields of one progress line, left to right: percent, "DONE of SIZE", rate, time left.
// `size` -1 means unknown (only the percent is shown); `sentThisRun` bytes took `seconds`; the
// rate and the time left are shown once there is one.
std::vector<std::string> progressFields(int64_t permille, int64_t size, int64_t sentThisRun,
                                        double seconds);
// The fields joined by two spaces, dropping fields from the right until the line is shorter
// than `columns` (so that it never reaches the last column, where a terminal may wrap); the
// first field is cut when even it does not fit. `columns` 0: no limit.
std::string fitProgressLine(const std::vector<std::string>& fields, int columns);
// All the fields, without line end.
std::string formatProgressLine(int64_t permille, int64_t size, int64_t sentThisRun, double seconds);

// Writes the line to `out` (a terminal) in place: at most ten times a second, always for the
// first and the last report, within the terminal's width (asked with TIOCGWINSZ, and again
// after each SIGWINCH). Not thread-safe; the upload thread owns it.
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
  int columns_ = 0;  // the terminal's width (0: unknown)
  bool started_ = false;
  bool lineOpen_ = false;
  int64_t startBytes_ = 0;
  Clock::time_point startTime_;
  Clock::time_point lastDraw_;
};

}  // namespace kel_upload_tool
