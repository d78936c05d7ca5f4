/*
 * Turns progress in thousandths into one terminal line with bytes, rate and time left. update()
 * takes its first report as the baseline, so bytes held from an earlier run do not inflate the
 * rate, and hands the difference to formatProgressLine. breakLine() ends the drawn line but keeps
 * the baseline, so the rate goes on covering the whole run.
 */
#include "progress_meter.h"

#include <cinttypes>

namespace kel_upload_tool {

int64_t bytesOfPermille(int64_t size, int64_t permille) {
  if (size <= 0 || permille <= 0) return 0;
  if (permille >= 1000) return size;
  // Splitting off the remainder avoids overflow and loses nothing: for 1234567 bytes at 402, 1234
  // * 402 = 496068 plus 567 * 402 / 1000 = 227 gives 496295.
  return (size / 1000) * permille + (size % 1000) * permille / 1000;
}

std::string formatBytes(double bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  while (bytes >= 1024.0 && unit < 5) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  }
  return text;
}

namespace {

std::string formatDuration(double seconds) {
  // Rounds to the nearest second before splitting, so 59.6 becomes 1:00 and 3725.4 becomes
  // 1:02:05.
  const auto total = static_cast<int64_t>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d", total / 3600,
                  static_cast<int>(total / 60 % 60), static_cast<int>(total % 60));
  } else {
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(total / 60),
                  static_cast<int>(total % 60));
  }
  return text;
}

}  // namespace

std::string formatProgressLine(int64_t permille, int64_t size, int64_t sentThisRun,
                               double seconds) {
  char percent[16];
  std::snprintf(percent, sizeof percent, "%5.1f%%", static_cast<double>(permille) / 10.0);
  std::string line = percent;
  if (size < 0) return line;
  const int64_t done = bytesOfPermille(size, permille);
  line += "  " + formatBytes(static_cast<double>(done)) + " of " +
          formatBytes(static_cast<double>(size));
  // The first report has no bytes sent and no time elapsed; a rate from it would divide by zero.
  if (sentThisRun <= 0 || seconds < 0.05) return line + "  -- /s  --:-- left";
  const double rate = static_cast<double>(sentThisRun) / seconds;
  line += "  " + formatBytes(rate) + "/s";
  line += "  " + formatDuration(static_cast<double>(size - done) / rate) + " left";
  return line;
}

ProgressMeter::ProgressMeter(std::FILE* out, bool enabled, int64_t size)
    : out_(out), enabled_(enabled), size_(size) {}

void ProgressMeter::update(int64_t permille) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  const int64_t done = bytesOfPermille(size_, permille);
  if (!started_) {
    started_ = true;
    startBytes_ = done;
    startTime_ = now;
  } else if (permille < 1000 && now - lastDraw_ < std::chrono::milliseconds(100)) {
    return;
  }
  lastDraw_ = now;
  const double seconds = std::chrono::duration<double>(now - startTime_).count();
  const std::string line = formatProgressLine(permille, size_, done - startBytes_, seconds);
  // Carriage return, the line, and erase whatever a longer earlier line left.
  std::fprintf(out_, "\r%s\033[K", line.c_str());
  std::fflush(out_);
  lineOpen_ = true;
}

void ProgressMeter::breakLine() {
  if (!lineOpen_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  lineOpen_ = false;
}

}  // namespace kel_upload_tool
