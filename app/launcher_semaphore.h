// The launcher's wait on its named semaphore, and the elevated instance's post that ends it.
#pragma once

#include <functional>
#include <string>

// The semaphore through which the elevated instance tells the launcher instance to start the
// desktop app: exactly "/F14F3523" without a root prefix, a name derived from the prefix with one.
std::string qarLauncherSemaphoreName();
struct LauncherWaitSeams {
  std::string name;                            // empty: qarLauncherSemaphoreName()
  long long timeoutMs = -1;                    // negative: wait until the post, however long
  long long sliceMs = 1000;                    // how often the clock is read while waiting
  std::function<long long()> nowMs = nullptr;  // null: the steady clock, in milliseconds
};
int waitForTheEventFromQarToLaunchHxa();
int waitForTheEventFromQarToLaunchHxa(const LauncherWaitSeams& seams);
// The poster's side (the elevated instance in update mode): opens or creates the semaphore,
// posts it, closes it and removes the name, so that a post no launcher took is not left for
// the next one. 0, or the errno of the failed step.
int signalQarAsHxaLauncher(const std::string& name = std::string());
