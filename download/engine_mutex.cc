/*
 * Wraps the pthread mutex calls so that callers have no result to check: a nonzero return logs one
 * line and ends the process.
 */
#include "download/engine_mutex.h"

#include <unistd.h>

#include "download/engine_logger.h"

namespace dle {

namespace {
// _exit runs no exit handlers or static destructors; a parent sees the status's low byte, 235 for
// -21.
[[noreturn]] void endProcess(const char* message, int status) {
  getEngineLogger()->error("", "%s", message);
  _exit(status);
}
}  // namespace

void Mutex::init() {
  if (pthread_mutex_init(&mutex, nullptr) != 0) endProcess("Error initializing mutex", -21);
}

void Mutex::lock() {
  if (pthread_mutex_lock(&mutex) != 0) endProcess("Error acquiring mutex", -22);
}

void Mutex::unlock() {
  if (pthread_mutex_unlock(&mutex) != 0) endProcess("Error releasing mutex", -23);
}

void Mutex::destroy() {
  if (pthread_mutex_destroy(&mutex) != 0) endProcess("Error deleting mutex", -24);
}

}  // namespace dle
