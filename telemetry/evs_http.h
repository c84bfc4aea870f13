// The one HTTP exchange of a post, through the TrellUtils HTTP connector.
#pragma once

#include <mutex>
#include <string>

#include "trellutils/logger.h"

namespace trell {
class HTTPConnector;
}

// Lets another thread end the exchange in flight (the sender's stop, once its deadline has
// passed). Once cancelled, every later exchange through it fails at once.
class EvsCancelSlot {
 public:
  void cancel();
  bool cancelled();

 private:
  friend int evsPostHttp(const struct EvsHttpRequest& request, std::string& responseBody);
  std::mutex lock;
  bool isCancelled = false;
  trell::HTTPConnector* active = nullptr;
};

struct EvsHttpRequest {
  std::string urlBase;
  std::string path;
  std::string body;
  int timeoutSeconds = 30;
  std::string proxyUser;
  std::string proxyPassword;
  trell::Logger* logger = nullptr;
  EvsCancelSlot* cancel = nullptr;  // may be null
};

// POSTs the body; returns the connector's result code (0, 2 time-out, 190 proxy
// authentication, an HTTP status from 400 to 599, other codes for other failures; 5 when
// cancelled) and the response body.
int evsPostHttp(const EvsHttpRequest& request, std::string& responseBody);
