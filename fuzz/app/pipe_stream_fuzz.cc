// The pipe readers of the installer fed the raw byte stream of a hostile peer, which then closes
// its end. The first byte chooses the reader. Even: the desktop app's channel, opened with its
// start exchange, whose reader loop takes the stream. Odd: the helper's handshake, which reads
// its SYNC and AUTH_RESP from the stream. Either ends once the stream has ended, leaves the answer
// word at a value the install thread knows, and reports the helper's verdict in its range.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/ipc_wrapper.h"
#include "app/kiv_helper.h"
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"
#include "fuzz/support/raw_channel.h"
#include "fuzz/support/ready_pool.h"
#include "trellutils/cb_packet_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

bool answerKnown(const QarSessionProxy& session) {
  const int answer = session.jexCallbackAction.load();
  return answer == 0 || answer == kJexActionRetry || answer == kJexActionCancel;
}

// The desktop app's channel after its start exchange, with the app's ends of the pipe pair.
struct AppChannel {
  QarSessionProxy session;
  std::unique_ptr<IPCWrapper> ipc;
  std::string base;
  int appWrite = -1;  // the installer's "_OUT"
  int appRead = -1;   // the installer's "_IN", where QAR_STARTED goes

  ~AppChannel() {
    ipc.reset();
    endStream();
    if (appRead != -1) ::close(appRead);
  }
  void endStream() {
    if (appWrite != -1) ::close(appWrite);
    appWrite = -1;
  }

  static std::unique_ptr<AppChannel> open() {
    auto ch = std::make_unique<AppChannel>();
    IpcChannelHooks hooks;
    hooks.session = &ch->session;
    hooks.setTelemetryProxyCredentials = [](const std::string&, const std::string&) {};
    hooks.sendPendingRetryTelemetry = [] { return false; };
    hooks.peerOwner = std::make_pair(getuid(), getgid());
    // A REINIT in the stream waits for the app at a new pipe: a second here.
    hooks.openTimeoutMs = 1000;
    ch->ipc = std::make_unique<IPCWrapper>(hooks);
    const std::string name = fuzzsupport::freshPipeName("fuzz-app");
    ch->base = fuzzsupport::pipeFolderMade() + "/" + name;
    ch->ipc->setPipeName(name);
    std::atomic<bool> opened{false};
    std::thread opener([&] { opened = ch->ipc->initChannel(); });
    // The app's side: its ends once the installer has made the pair, then the start message.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until && (ch->appRead == -1 || ch->appWrite == -1)) {
      if (ch->appRead == -1)
        ch->appRead = ::open((ch->base + "_IN").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (ch->appWrite == -1)
        ch->appWrite = ::open((ch->base + "_OUT").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    bool sent = false;
    if (ch->appWrite != -1) {
      ::fcntl(ch->appWrite, F_SETFL, 0);
      const std::string start = "<message><name>START_HXA_UPDATE</name></message>";
      char header[trell::cbwire::kHeaderSize];
      trell::cbwire::encodeHeader({10, 65535, static_cast<uint32_t>(start.size() + 1)}, header);
      sent = fuzzsupport::writeAll(ch->appWrite, header, sizeof header) &&
             fuzzsupport::writeAll(ch->appWrite, start.c_str(), start.size() + 1);
    }
    opener.join();
    if (!sent || !opened) return nullptr;
    return ch;
  }
};

void appChannel(const uint8_t* data, size_t size) {
  static auto& pool = fuzzsupport::processPool<AppChannel>([] { return AppChannel::open(); });
  std::unique_ptr<AppChannel> ch = pool.take();
  std::atomic<bool> ended{false};
  int result = -1;
  std::thread reader([&] {
    result = ch->ipc->readLoop();
    ended = true;
  });
  fuzzsupport::writeAll(ch->appWrite, reinterpret_cast<const char*>(data), size);
  ch->endStream();
  // The end of the stream ends the loop; a stop ends a wait for a new pipe.
  const auto start = Clock::now();
  while (!ended && Clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ch->ipc->stopRequested = true;
  while (!ended && Clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!ended) std::abort();  // the reader hangs
  reader.join();
  if ((result != 0 && result != 1) || ch->ipc->isChannelRunning() || !answerKnown(ch->session))
    std::abort();
}

void helperHandshake(const uint8_t* data, size_t size) {
  static auto& pool = fuzzsupport::processPool<fuzzsupport::RawChannel>(
      [] { return fuzzsupport::RawChannel::open(); });
  std::unique_ptr<fuzzsupport::RawChannel> ch = pool.take();
  QarSessionProxy session;
  session.helperBridge = &ch->bridge;
  {
    KivHelper helper(&session);
    // The handshake's steps on a channel already open. The helper ends the stream where the
    // handshake would wait for more than the stream frames; before that its end stays open, so
    // that the AUTH message can be written.
    fuzzsupport::writeAll(ch->peerWrite, reinterpret_cast<const char*>(data), size);
    if (fuzzsupport::framedPackets(data, size).empty()) ch->endStream();
    std::string payload;
    if (helper.readHelperPacket(payload, 20000) && helper.isSyncPacket(payload) &&
        helper.sendAuthPacket()) {
      ch->endStream();
      payload.clear();
      if (helper.readHelperPacket(payload, 20000)) {
        const int verdict = helper.validateAuthResponse(payload);
        if (verdict != 0 && verdict != 1 && verdict != 24 && verdict != 73) std::abort();
      }
    }
  }
  session.helperBridge = nullptr;  // the channel's own
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Within one pipe buffer, so that the stream is in the pipe as one piece; an empty stream
  // would only wait out the bridge's patience with a peer that is still connecting.
  if (size < 2 || size > 32768) return 0;
  if (data[0] & 1)
    helperHandshake(data + 1, size - 1);
  else
    appChannel(data + 1, size - 1);
  return 0;
}
