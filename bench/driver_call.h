// driver_call.h - one driver request of a benchmark: the request through
// racal_process_command, its answer back; empty when the driver fails.
#pragma once

#include <string>

#include "Racal/drvracal.h"

inline std::string driver_call(const std::string &request) {
  char answer[8000];
  unsigned short len = 0;
  if (racal_process_command(request.data(), static_cast<int>(request.size()), answer, &len) != 0)
    return std::string();
  return std::string(answer, len);
}
