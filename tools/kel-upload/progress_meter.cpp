#include "progress_meter.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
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

std::vector<std::string> progressFields(int64_t permille, int64_t size, int64_t sentThisRun,
                                        double seconds) {
  char percent[16];
  std::snprintf(percent, sizeof percent, "%5.1f%%", static_cast<double>(permille) / 10.0);
  std::vector<std::string> fields = {percent};
  if (size < 0) return fields;
  const int64_t done = bytesOfPermille(size, permille);
  fields.push_back(formatBytes(static_cast<double>(done)) + " of " +
                   formatBytes(static_cast<double>(size)));
  if (sentThisRun <= 0 || seconds < 0.05) {
    fields.push_back("-- /s");
    fields.push_back("--:-- left");
    return fields;
  }
  const double rate = static_cast<double>(sentThisRun) / seconds;
  fields.push_back(formatBytes(rate) + "/s");
  fields.push_back(formatDuration(static_cast<double>(size - done) / rate) + " left");
  return fields;
}

std::string fitProgressLine(const std::vector<std::string>& fields, int columns) {
  std::string line;
  for (const std::string& field : fields) {
    const std::string longer = line.empty() ? field : line + "  " + field;
    if (columns > 0 && static_cast<int>(longer.size()) >= columns) {
      if (line.empty()) line = field.substr(0, static_cast<size_t>(columns - 1));
      break;
    }
    line = longer;
  }
  return line;
}

std::string formatProgressLine(int64_t permille, int64_t size, int64_t sentThisRun,
                               double seconds) {
  return fitProgressLine(progressFields(permille, size, sentThisRun, seconds), 0);
}

namespace {

// Set by SIGWINCH; the meter asks for the width again at its next line.
std::atomic<bool> g_resized{true};

void onResize(int) {
  g_resized.store(true, std::memory_order_relaxed);
}

int terminalColumns(std::FILE* out) {
  winsize size{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

ProgressMeter::ProgressMeter(std::FILE* out, bool enabled, int64_t size)
    : out_(out), enabled_(enabled), size_(size) {
  if (!enabled_) return;
  struct sigaction action {};
  action.sa_handler = onResize;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &action, nullptr);
}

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
  if (g_resized.exchange(false, std::memory_order_relaxed)) columns_ = terminalColumns(out_);
  const std::string line =
      fitProgressLine(progressFields(permille, size_, done - startBytes_, seconds), columns_);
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
