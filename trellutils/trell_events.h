// An auto-reset event with a timed wait: one SetEvnt lets one WaitforEvent through.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace trell {

struct TRELL_Event_t {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int waiting;  // 1 while not signalled
};

// WaitforEvent's time-out meaning "wait without limit".
constexpr uint64_t kWaitForever = ~0ull;

// A new event, not signalled; null on failure.
TRELL_Event_t* CreateEvnt();
void SetEvnt(TRELL_Event_t* event);
// 0 when the event was signalled (the signal is consumed), 1 on time-out, 2 on error or a
// null event.
int WaitforEvent(TRELL_Event_t* event, uint64_t timeoutMs);
// 0, or -1 for a null event.
int DestroyEvent(TRELL_Event_t* event);

}  // namespace trell
