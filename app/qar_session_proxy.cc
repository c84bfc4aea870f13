#include "app/qar_session_proxy.h"

#include <stdlib.h>

#include <climits>
#include <filesystem>

#include "app/jex_helper_interface.h"
#include "app/startup_folders.h"
#include "trellutils/communication_bridge.h"

namespace {

// Whether `path` names something strictly inside `folder`, both in their real forms.
bool isInside(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  char realFolder[PATH_MAX];
  if (!realpath(folder.c_str(), realFolder)) return false;
  std::error_code ec;
  auto parent = std::filesystem::weakly_canonical(std::filesystem::path(path).parent_path(), ec);
  if (ec) return false;
  std::string inside = parent.string();
  std::string base = realFolder;
  return inside == base || inside.compare(0, base.size() + 1, base + "/") == 0;
}

}  // namespace

QarSessionProxy::QarSessionProxy() = default;

bool QarSessionProxy::takeCancel() {
  quitConfirmed = true;
  // Before the cancel itself: a step that finds the cancel taken finds the answer word set.
  jexCallbackAction = kJexActionCancel;
  return cancel.take();
}

QarSessionProxy::~QarSessionProxy() {
  if (jexHelper) {
    jexHelper->unload();
    jexHelper = nullptr;
  }
  const int mode = installMode;
  // Only a downloaded list is ours to delete, and downloads land in our own temporary folder;
  // a path that an option named elsewhere is never removed.
  if ((mode == InstallMode::Legacy || mode == InstallMode::Update || mode == InstallMode::Repair) &&
      isInside(applicationXmlPath, tempPath)) {
    int error = 0;
    removeFileAtPath(applicationXmlPath, error);
  }
  if (!tempPath.empty()) {
    int error = 0;
    removeFileAtPath(tempPath, error);
  }
  delete helperBridge;
  helperBridge = nullptr;
}

bool QarSessionProxy::init() {
  jexHelper = JexHelperInterface::getInstance();
  startTime = static_cast<int>(std::time(nullptr));
  std::string folder;
  // Without a folder of our own the run has nowhere safe to put its downloads.
  if (!createUniqueTempFolder(folder)) return false;
  tempPath = folder;
  if (!helperBridge) helperBridge = new trell::CommunicationBridge();
  return utils.loadDictionary();
}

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

std::atomic<QarSessionProxy*>& runningSession() {
  static std::atomic<QarSessionProxy*> session{nullptr};
  return session;
}
