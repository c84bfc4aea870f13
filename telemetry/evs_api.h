// The flat telemetry API over the process-wide event client. Every function returns an integer
// status: 0 on success, a negative code on failure (see EvsResult).
#pragma once

#include "trellutils/logger.h"

enum EvsResult : int {
  kEvsSuccess = 0,
  kEvsFailed = -1,           // queue refused, or an immediate post failed otherwise
  kEvsNoGuid = -2,           // no GUID, or a registration not found right after storing it
  kEvsInvalidArgument = -3,  // a null argument or an empty event code
  kEvsTimedOut = -5,         // immediate post timed out
  kEvsXmlFailed = -6,        // descriptor or posted document cannot be built
  kEvsNoSuchEvent = -7,      // the handle names no pending event
  kEvsNoSuchClientApp = -8,  // immediate post: the client-app handle names no registration
  kEvsProxyAuthFailed = -9,  // immediate post: proxy authentication not satisfied
};

// Sending modes of evs_sendEvent: queued for the sender thread, or posted on the caller's thread.
enum EvsSendMode : int {
  kEvsSendNow = 1,
  kEvsSendQueued = 2,
};

int evs_initialize(trell::Logger* logger, int environment, const char* proxyUser,
                   const char* proxyPassword);
int evs_setProxyCredentials(const char* user, const char* password);
int evs_registerClientApp(const char** outHandle, const char* clientAppName,
                          const char* clientAppVersion, const char* evsPrefix);
int evs_createEvent(const char** outEvent, const char* eventCode, const char* eventSubCode,
                    const char* userGuid, const char* eventReqActionCode, const char* userTID,
                    const char* blob);
int evs_addEventProperty(const char* event, const char* name, const char* value);
int evs_sendEvent(const char* clientApp, const char* event, int mode);
int evs_terminate();
