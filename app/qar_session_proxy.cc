#include "app/qar_session_proxy.h"

#include "trellutils/communication_bridge.h"

QarSessionProxy::QarSessionProxy() = default;

QarSessionProxy::~QarSessionProxy() { delete helperBridge; }

void QarSessionProxy::setArguments(int argc, const char* const* argv) {
  commandLine.parse(argc, argv);
}

void QarSessionProxy::setProxyCredentials(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(proxyMutex);
  proxyUserName = user;
  proxyPassword = password;
}

std::pair<std::string, std::string> QarSessionProxy::getProxyCredentials() const {
  std::lock_guard<std::mutex> lock(proxyMutex);
  return {proxyUserName, proxyPassword};
}

std::string QarSessionProxy::getProxyUserName() const {
  std::lock_guard<std::mutex> lock(proxyMutex);
  return proxyUserName;
}

std::string QarSessionProxy::getProxyPassword() const {
  std::lock_guard<std::mutex> lock(proxyMutex);
  return proxyPassword;
}
