// progress.h - what zelmoctl shows on a terminal while the base module works
// on a large file in one call: a bar over bytes that can be measured (the
// size of the output file the module is writing), or a spinner with the
// elapsed time where nothing can be measured (a MAC reads the file only).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace zctl {

// One line of the bar: "[####----]  45%  12.0/26.6 MiB  3.1 s", width the
// number of bar cells. done above total counts as total.
std::string progress_line(std::uint64_t done, std::uint64_t total, double seconds, int width);

// One line of the spinner: "<what> | 3.1 s", the mark turning with tick.
std::string spinner_line(const std::string &what, double seconds, unsigned tick);

// Draws on standard error every 100 ms from its own thread until stopped,
// then clears the line. measure() gives the bytes done so far (nullptr: a
// spinner). Does nothing unless enabled.
class Progress {
 public:
  Progress(bool enabled, std::string what, std::uint64_t total,
           std::function<std::uint64_t()> measure);
  ~Progress();
  void stop();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zctl
