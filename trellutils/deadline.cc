/*
 * Adds a millisecond wait to a clock's current reading and normalises the sum.
 */
#include "trellutils/deadline.h"

namespace trell {

timespec deadlineAfterMs(clockid_t clock, uint64_t ms) {
  timespec now;
  clock_gettime(clock, &now);
  // Keeps the sum from overflowing.
  constexpr uint64_t kCentury = 100ull * 365 * 24 * 3600 * 1000;
  if (ms > kCentury) ms = kCentury;
  timespec t;
  t.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000);
  // 900000000 ns on the clock plus 250 ms gives 1150000000, so one second carries.
  const long ns = now.tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
  t.tv_sec += ns / 1000000000L;
  t.tv_nsec = ns % 1000000000L;
  return t;
}

}  // namespace trell
