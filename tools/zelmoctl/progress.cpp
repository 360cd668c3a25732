// progress.cpp - progress bar and spinner on standard error.
#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace zctl {

std::string progress_line(std::uint64_t done, std::uint64_t total, double seconds, int width) {
  if (done > total) done = total;
  // A zero total counts as finished, which avoids dividing by zero and draws a full bar at 100%.
  const double f = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  // Truncation fills the last cell only when done reaches total: 12.0 of 26.6 at width 30 gives 13
  // marks and 17 dashes. The clamp above keeps width - cells from going negative.
  const int cells = static_cast<int>(f * width);
  std::string bar = "[" + std::string(static_cast<std::size_t>(cells), '#') +
                    std::string(static_cast<std::size_t>(width - cells), '-') + "]";
  char tail[96];
  const double mib = 1024.0 * 1024.0;
  std::snprintf(tail, sizeof tail, " %3d%%  %.1f/%.1f MiB  %.1f s", static_cast<int>(f * 100),
                static_cast<double>(done) / mib, static_cast<double>(total) / mib, seconds);
  return bar + tail;
}

std::string spinner_line(const std::string &what, double seconds, unsigned tick) {
  static const char kMarks[] = "|/-\\";
  char tail[48];
  std::snprintf(tail, sizeof tail, " %c %.1f s", kMarks[tick % 4], seconds);
  return what + tail;
}

Progress::Progress(bool enabled, std::string what, std::uint64_t total,
                   std::function<std::uint64_t()> measure) {
  if (!enabled) return;
  // The lambda copies its arguments but reaches stop_ through this, so the thread must end before
  // the object does. measure runs on this thread, alongside the caller's work.
  thread_ = std::thread([this, what, total, measure]() {
    const auto start = std::chrono::steady_clock::now();
    unsigned tick = 0;
    std::size_t shown = 0;
    // The measure only grows: an output renamed at the end reads as gone.
    std::uint64_t done = 0;
    while (!stop_.load()) {
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (measure) {
        const std::uint64_t now = measure();
        done = now > done ? now : done;
      }
      std::string line = measure ? what + " " + progress_line(done, total, s, 30)
                                 : spinner_line(what, s, tick++);
      // Spaces cover the tail of a longer previous line; shown therefore never shrinks, and the
      // final clear wipes everything drawn.
      if (line.size() < shown) line += std::string(shown - line.size(), ' ');
      shown = line.size();
      line = "\r" + line;
      if (::write(STDERR_FILENO, line.data(), line.size()) < 0) break;
      // Ten short sleeps let stop() return after about 10 ms instead of a full 100 ms frame.
      for (int i = 0; i < 10 && !stop_.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string clear = "\r" + std::string(shown, ' ') + "\r";
    if (::write(STDERR_FILENO, clear.data(), clear.size()) < 0) return;
  });
}

void Progress::stop() {
  stop_.store(true);
  // Not joinable when disabled or already stopped, so a later call, including the destructor's,
  // does nothing here.
  if (thread_.joinable()) thread_.join();
}

Progress::~Progress() { stop(); }

}  // namespace zctl
