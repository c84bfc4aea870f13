// Plays the privileged helper for the installer's handshake.
//
//   helper_standin --pipename=N
//
// Its script is "<own path>.script", its record "<own path>.record". Script lines:
//   first SYNC|WRONG|NONE     what it sends first (default SYNC); NONE stays silent
//   resp E S                  the eStatus and signStatus of an accepted AUTH ("-" leaves the
//                             element out; default true true)
//   words PREFIX SUFFIX       the token words it expects (default the shared ones)
//   stall AUTH                records the AUTH and leaves it unanswered
// An AUTH whose token is not of this or the previous minute, or whose pid is not our parent,
// is refused with eStatus "false". Record lines: STARTED pid=P pipename=N, OPENED,
// AUTH token=ok|bad pid=ok|bad, RESP E S, REINIT pipeName=M, CLOSED.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/ipc_tokens.h"
#include "download/segment_validator.h"
#include "tests/peers/peer_support.h"

namespace {

std::string ownPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string md5(const std::string& text) {
  dle::MD5Validator v;
  std::string out;
  v.computeHashString(text.data(), text.size(), out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipe;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--pipename=", 0) == 0) pipe = a.substr(11);
  }
  std::string self = ownPath();
  peer::Record record(self + ".record");
  std::string first = "SYNC", eStatus = "true", signStatus = "true", stall;
  std::string prefix = kivtoken::kPrefix, suffix = kivtoken::kSuffix;
  std::ifstream script(self + ".script");
  for (std::string line; std::getline(script, line);) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "first") in >> first;
    if (key == "resp") in >> eStatus >> signStatus;
    if (key == "words") in >> prefix >> suffix;
    if (key == "stall") in >> stall;
  }
  record.line("STARTED pid=" + std::to_string(getpid()) + " pipename=" + pipe);
  if (pipe.empty()) return 64;

  trell::CommunicationBridge bridge;
  if (bridge.initCommBridge(3, pipe, true, 10000, nullptr, nullptr) != 0) {
    record.line("OPEN_FAILED");
    return 2;
  }
  record.line("OPENED");
  if (first == "SYNC") {
    bridge.writePacket(peer::packetOf(peer::document("msg", {{"msgId", kivtoken::kSync}})));
  } else if (first == "WRONG") {
    bridge.writePacket(peer::packetOf(peer::document("msg", {{"msgId", kivtoken::kAuthResp}})));
  }

  // Never outlives a test that forgot it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    trell::CommunicationBridge::CBPacket p;
    int rc = bridge.readPacket(p);
    if (rc == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (rc < 0 || p.type == 4) {
      record.line("CLOSED");
      return 0;
    }
    trell::XMLParser parser;
    std::string id;
    if (!parser.initWithXMLString(p.payload) || !parser.stringValueForXQuery("/msg/msgId", id)) {
      record.line("TEXT " + p.payload);
      continue;
    }
    if (id == kivtoken::kAuth) {
      std::string token, pid;
      parser.stringValueForXQuery("/msg/token", token);
      parser.stringValueForXQuery("/msg/pid", pid);
      bool tokenOk = false;
      std::time_t now = std::time(nullptr);
      for (std::time_t when : {now, now - 60}) {
        if (md5(kivtoken::tokenSource(kivtoken::utcMinuteText(when), prefix.c_str(),
                                      suffix.c_str())) == token)
          tokenOk = true;
      }
      bool pidOk = pid == std::to_string(getppid());
      record.line(std::string("AUTH token=") + (tokenOk ? "ok" : "bad") +
                  " pid=" + (pidOk ? "ok" : "bad"));
      if (stall == "AUTH") continue;
      std::string e = tokenOk && pidOk ? eStatus : "false";
      bridge.writePacket(peer::packetOf(peer::document(
          "msg", {{"msgId", kivtoken::kAuthResp}, {"eStatus", e}, {"signStatus", signStatus}})));
      record.line("RESP " + e + " " + signStatus);
    } else if (id == kivtoken::kReinit) {
      std::string name;
      parser.stringValueForXQuery("/msg/pipeName", name);
      record.line("REINIT pipeName=" + name);
    } else {
      record.line("MSG " + id);
    }
  }
  record.line("TIMEOUT");
  return 4;
}
