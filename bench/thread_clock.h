#pragma once
// CPU time of the calling thread, in seconds: the machine may be shared, and wall time would
// measure the neighbours.

#include <time.h>

namespace ostrel::bench {

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace ostrel::bench
