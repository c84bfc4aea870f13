// Absolute deadlines for the waits that take a timespec (semaphores, condition variables).
#pragma once

#include <cstdint>
#include <ctime>

namespace trell {

// The time on `clock` `ms` milliseconds from now; beyond a century is as good as never.
timespec deadlineAfterMs(clockid_t clock, uint64_t ms);

}  // namespace trell
