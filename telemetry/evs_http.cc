/*
 * Runs one blocking POST on a connector that lives only for the call, while a cancel slot lets
 * another thread end it through the connector's request id.
 */
#include "telemetry/evs_http.h"

#include <map>

#include "trellutils/http_connector.h"

void EvsCancelSlot::cancel() {
  std::lock_guard<std::mutex> guard(lock);
  isCancelled = true;
  // The lock stays held during this call, so evsPostHttp cannot clear active and destroy the
  // connector meanwhile.
  if (active) trell::HTTPConnector::cancelRequest(active->getRequestId());
}

bool EvsCancelSlot::cancelled() {
  std::lock_guard<std::mutex> guard(lock);
  return isCancelled;
}

int evsPostHttp(const EvsHttpRequest& request, std::string& responseBody) {
  trell::HTTPConnector connector;
  // An empty user is ignored by the connector.
  connector.setProxyCredentials(request.proxyUser, request.proxyPassword);
  connector.setLogger(request.logger);

  trell::HTTPConnectorRequest http;
  http.urlBase = request.urlBase;
  http.path = request.path;
  http.method = "POST";
  http.body = request.body;
  http.timeout = request.timeoutSeconds;
  http.port = 0;
  http.acceptGzip = false;

  // Checking and registering under one lock leaves no gap: a cancel either comes first and stops
  // the post here, or finds active set.
  if (request.cancel) {
    std::lock_guard<std::mutex> guard(request.cancel->lock);
    if (request.cancel->isCancelled) return trell::HTTP_CONNECTOR_FAILED;
    request.cancel->active = &connector;
  }
  std::map<std::string, std::string> responseHeaders;
  int code = connector.SendHTTPRequest(http, &responseHeaders, responseBody);
  if (request.cancel) {
    std::lock_guard<std::mutex> guard(request.cancel->lock);
    request.cancel->active = nullptr;
  }
  return code;
}
