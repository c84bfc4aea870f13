// A packet payload from either pipe peer, handled as the reader threads handle it: the
// desktop app's messages change the session; the helper's answer decides the handshake.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/ipc_wrapper.h"
#include "app/kiv_helper.h"
#include "app/qar_session_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QarSessionProxy session;
  static IPCWrapper* channel = [] {
    IpcChannelHooks hooks;
    hooks.session = &session;
    hooks.setTelemetryProxyCredentials = [](const std::string&, const std::string&) {};
    hooks.sendPendingRetryTelemetry = [] { return false; };
    return new IPCWrapper(hooks);
  }();
  static KivHelper helper(&session);

  trell::CommunicationBridge::CBPacket packet;
  packet.type = 10;
  packet.payload.assign(reinterpret_cast<const char*>(data), size);
  packet.length = static_cast<uint32_t>(packet.payload.size() + 1);
  if (channel->dispatchMessage(packet) != 1) std::abort();
  int verdict = helper.validateAuthResponse(packet.payload);
  if (verdict != 0 && verdict != 1 && verdict != 24 && verdict != 73) std::abort();
  (void)helper.isSyncPacket(packet.payload);
  int answer = session.jexCallbackAction.load();
  if (answer != 0 && answer != kJexActionRetry && answer != kJexActionCancel) std::abort();
  return 0;
}
