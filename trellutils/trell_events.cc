#include "trellutils/trell_events.h"

#include <time.h>

#include <cerrno>

#include "trellutils/deadline.h"
#include "trellutils/logger.h"

namespace trell {

namespace {

constexpr const char* kEventsComponent = "TrellEvents";
constexpr const char* kInitComponent = "TrellEventsIntl";

}  // namespace

TRELL_Event_t* CreateEvnt() {
  auto* event = new TRELL_Event_t;
  event->waiting = 0;
  bool ok = true;
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    utilsLog(nullptr, kLogError, kInitComponent, "Failed to initialise the Mutex");
    ok = false;
  } else {
    pthread_condattr_t attr;
    // Time-outs are measured on the monotonic clock: a change of the wall clock must not
    // stretch or cut a wait.
    bool condOk = pthread_condattr_init(&attr) == 0;
    if (condOk) {
      condOk = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
               pthread_cond_init(&event->cond, &attr) == 0;
      pthread_condattr_destroy(&attr);
    }
    if (!condOk) {
      utilsLog(nullptr, kLogError, kInitComponent, "Failed to initialise the Condition Variable");
      pthread_mutex_destroy(&event->mutex);
      ok = false;
    }
  }
  if (!ok) {
    utilsLog(nullptr, kLogWarn, kEventsComponent, "Failed in CreateEvnt");
    delete event;
    return nullptr;
  }
  pthread_mutex_lock(&event->mutex);
  event->waiting = 1;
  pthread_mutex_unlock(&event->mutex);
  return event;
}

void SetEvnt(TRELL_Event_t* event) {
  if (!event) {
    utilsLog(nullptr, kLogError, kEventsComponent, "NULL TRELL_Event_t object passed in SetEvnt ");
    return;
  }
  pthread_mutex_lock(&event->mutex);
  event->waiting = 0;
  pthread_cond_signal(&event->cond);
  pthread_mutex_unlock(&event->mutex);
}

int WaitforEvent(TRELL_Event_t* event, uint64_t timeoutMs) {
  if (!event) {
    utilsLog(nullptr, kLogError, kEventsComponent,
             "NULL TRELL_Event_t object passed in WaitforEvent ");
    return 2;
  }
  // One deadline for the whole wait: a wake-up without a signal does not start it afresh.
  timespec deadline{};
  if (timeoutMs != kWaitForever) deadline = deadlineAfterMs(CLOCK_MONOTONIC, timeoutMs);
  int rc = 0;
  pthread_mutex_lock(&event->mutex);
  while (event->waiting == 1) {
    rc = timeoutMs == kWaitForever ? pthread_cond_wait(&event->cond, &event->mutex)
                                   : pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
    if (rc != 0) break;
  }
  // A signal that came with the time-out still counts; re-arming in the same hold of the mutex
  // cannot swallow a SetEvnt that arrives just after.
  int result;
  if (event->waiting == 0) {
    event->waiting = 1;
    result = 0;
  } else {
    result = rc == ETIMEDOUT ? 1 : 2;
  }
  pthread_mutex_unlock(&event->mutex);
  return result;
}

int DestroyEvent(TRELL_Event_t* event) {
  if (!event) {
    utilsLog(nullptr, kLogError, kEventsComponent,
             "NULL TRELL_Event_t object passed in DestroyEvent ");
    return -1;
  }
  pthread_mutex_destroy(&event->mutex);
  pthread_cond_destroy(&event->cond);
  delete event;
  return 0;
}

}  // namespace trell
