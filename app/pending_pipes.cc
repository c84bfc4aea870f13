// Stand-ins for functions other parts of the installer define. Each one fails: it reports
// nothing done, so a run that reaches one cannot pass for a finished one.
#include <cstdio>

#include "app/kiv_helper.h"
#include "app/workflow_manager.h"
#include "telemetry/evs_event_manager.h"

bool sendPendingRetryTelemetry() {
  std::fprintf(stderr, "pending: sendPendingRetryTelemetry is not built yet\n");
  return false;
}
