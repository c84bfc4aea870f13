// Plays the desktop app on the far end of the installer's update channel.
//
//   desktop_standin --pipe=N [--record=FILE] [--start=ok|wrong|none] [--start-delay=MS]
//                   [--xml=PATH] [--user=U] [--password=P] [--as=USER] [--script=FILE]
//                   [--do=LINE]... [--max-ms=MS] [--exec PATH ARGS...]
//
// It answers QAR_STARTED with START_HXA_UPDATE (fields without a value are left out), then runs
// its script while reading all the time; every message it receives goes to the record as
// "NAME field=value ...". Script lines:
//   on NAME send ...              once, when a message NAME arrives
//   after PROGRESS P send ...     once, when a PROGRESS of at least P percent arrives
//   send NAME k=v ... | send USER_ACTION TYPE [user pass] | send REINIT NAME | send TEXT...
//   wait NAME                     until a message NAME has arrived
//   close | sleep MS | exit
// "send REINIT M" also moves this end to the pipe pair M. --exec starts the installer with
// "--mode=update --hxaPipeName=N" before ARGS and exits with its exit code.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/peers/peer_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Splits on runs of whitespace, so a blank line gives an empty vector; callers rely on that to
// skip it before they touch element 0.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A one-shot reaction to a received message. The action is the script text behind " send ", and
// perform() runs it with the first match.
struct Trigger {
  std::string name;
  int percent = -1;  // PROGRESS threshold; -1: any message of that name
  std::string action;
  bool fired = false;
};

// Everything here runs on one thread: pump() reads packets, received() records them and fires
// triggers, and perform() answers from inside that same read. The record has to be set before
// run(), which writes to it on its failure paths too.
class Standin {
 public:
  std::string pipe;
  std::string startMode = "ok";
  int startDelayMs = 0;
  std::string xmlPath, user, password;
  // These tell an option given with an empty value from one not given: "--user=" sends an empty
  // element, while no --user sends none at all.
  bool haveXml = false, haveUser = false, havePassword = false;
  std::vector<std::string> script;
  // Counted from the start of run(). It bounds the waits and the final loop; a "sleep" step is not
  // cut short by it.
  long maxMs = 120000;
  std::unique_ptr<peer::Record> record;

  int run() {
    deadline = Clock::now() + std::chrono::milliseconds(maxMs);
    if (!open(pipe)) {
      record->line("OPEN_FAILED " + pipe);
      return 2;
    }
    // The script is split before a step runs, so an "on" or "after" line is armed from the
    // beginning even when it stands last in the script.
    std::vector<std::string> steps;
    for (const std::string& line : script) {
      std::vector<std::string> w = words(line);
      if (w.empty()) continue;
      if ((w[0] == "on" && w.size() >= 3) || (w[0] == "after" && w.size() >= 4)) {
        Trigger t;
        t.name = w[1];
        if (w[0] == "after") t.percent = std::atoi(w[2].c_str());
        // In "on QAR_STARTED send USER_ACTION RETRY" the 6 skips " send " and leaves "USER_ACTION
        // RETRY". The word needs a blank on both sides, otherwise the line is recorded as bad and
        // skipped.
        size_t at = line.find(" send ");
        if (at == std::string::npos) {
          record->line("BAD_STEP " + line);
          continue;
        }
        t.action = line.substr(at + 6);
        triggers.push_back(t);
      } else {
        steps.push_back(line);
      }
    }
    for (const std::string& step : steps) {
      if (!runStep(step)) return exitCode;
    }
    // Script done: keep answering until the installer closes its end.
    while (bridgeOpen && Clock::now() < deadline) pump(20);
    // The loop ends on a closed bridge or on the deadline; a bridge still open here means the time
    // ran out.
    if (bridgeOpen) {
      record->line("TIMEOUT");
      return 4;
    }
    return 0;
  }

  int exitCode = 0;

 private:
  // The new bridge replaces the old one only once it is up. On failure bridgeOpen stays as the
  // caller left it, which is why the REINIT path clears it first.
  bool open(const std::string& name) {
    trell::CommunicationBridge* b = new trell::CommunicationBridge();
    int rc = b->initCommBridge(1, name, true, 60000, nullptr, nullptr);
    if (rc != 0) {
      delete b;
      return false;
    }
    bridge.reset(b);
    bridgeOpen = true;
    return true;
  }

  // The record gets the label in what, not the text sent, so the proxy password of a
  // START_HXA_UPDATE is not written there. Without a bridge the send counts as failed.
  void send(const std::string& text, const std::string& what) {
    int rc = bridge ? bridge->writePacket(peer::packetOf(text)) : -4;
    record->line((rc == 0 ? "SENT " : "SEND_FAILED ") + what);
  }

  void sendStart() {
    // This holds up the only thread, so nothing is read or recorded until the delay is over.
    if (startDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(startDelayMs));
    if (startMode == "none") return;
    if (startMode == "wrong") {
      send(peer::document("message", {{"name", "USER_ACTION"}, {"action_type", "RETRY"}}),
           "USER_ACTION RETRY");
      return;
    }
    // Reached for any mode other than "none" and "wrong". A "-" makes peer::document() leave the
    // element out.
    send(peer::document("message", {{"name", "START_HXA_UPDATE"},
                                    {"applicationXmlPath", haveXml ? xmlPath : "-"},
                                    {"proxyUserName", haveUser ? user : "-"},
                                    {"proxyUserPassword", havePassword ? password : "-"}}),
         "START_HXA_UPDATE");
  }

  // "send ..." without the word send.
  void perform(const std::string& action) {
    std::vector<std::string> w = words(action);
    if (w.empty()) return;
    // A "=" in the second word selects the field form, ahead of the special names below. Each word
    // is split at its first "=": "FOO a=1 b=x=y" gives a as "1" and b as "x=y". Later words
    // without "=" are dropped, and a value cannot hold blanks.
    if (w.size() >= 2 && w[1].find('=') != std::string::npos) {
      std::vector<std::pair<std::string, std::string>> fields{{"name", w[0]}};
      for (size_t i = 1; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq != std::string::npos) fields.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
      }
      send(peer::document("message", fields), w[0]);
    } else if (w[0] == "USER_ACTION" && w.size() >= 2) {
      // User and password go together or not at all: "USER_ACTION RETRY bob" has three words and
      // sends neither.
      send(peer::document("message", {{"name", "USER_ACTION"},
                                      {"action_type", w[1]},
                                      {"proxyUserName", w.size() >= 4 ? w[2] : "-"},
                                      {"proxyUserPassword", w.size() >= 4 ? w[3] : "-"}}),
           "USER_ACTION " + w[1]);
    } else if (w[0] == "REINIT" && w.size() >= 2) {
      // The message has to leave on the old pair before that is closed, as it carries the name of
      // the new one.
      send(peer::document("message", {{"name", "REINIT"}, {"pipeName", w[1]}}), "REINIT " + w[1]);
      // Our old pair is of no use any more; meet the installer on the new one.
      bridge->closeBridge();
      // Cleared before the new open, so that a failed move ends the loops that run while the
      // bridge is open.
      bridgeOpen = false;
      if (open(w[1])) {
        record->line("MOVED " + w[1]);
      } else {
        record->line("OPEN_FAILED " + w[1]);
      }
    } else {
      // Whatever fits no form above goes out as plain text without XML, including a lone word such
      // as "REINIT" with no name.
      send(action, action);
    }
  }

  void received(const trell::CommunicationBridge::CBPacket& p) {
    std::vector<std::pair<std::string, std::string>> fields;
    // Only a document whose first element is "name" counts as a message. Anything else is recorded
    // as text or as the end of the pipe, and can neither satisfy a wait nor fire a trigger.
    if (p.type == 4 || !peer::fieldsOf(p.payload, fields) || fields.empty() ||
        fields[0].first != "name") {
      if (p.payload == "Pipe is closed on other end or is invalid" ||
          p.payload == "Error in reading data from the pipe") {
        record->line("CLOSED");
        bridgeOpen = false;
      } else {
        record->line("TEXT " + p.payload);
      }
      return;
    }
    std::string name = fields[0].second;
    std::string line = name;
    // Stays -1 when the message has no percent field, which is below every threshold from 0 up, so
    // such a PROGRESS fires no "after" line with one.
    int percent = -1;
    for (size_t i = 1; i < fields.size(); ++i) {
      line += " " + fields[i].first + "=" + fields[i].second;
      if (fields[i].first == "percent") percent = std::atoi(fields[i].second.c_str());
    }
    record->line(line);
    // Names are never removed, so a later "wait" for one that has already arrived passes at once.
    seen.insert(name);
    // The start answer goes out ahead of triggers on QAR_STARTED, and a repeated QAR_STARTED gets
    // no second one.
    if (name == "QAR_STARTED" && !startSent) {
      startSent = true;
      sendStart();
    }
    // With thresholds 30 and 60, percent=40 fires the first only, while a jump straight to
    // percent=75 fires both, in script order. The list is complete before the first read, so no
    // trigger is added during this loop.
    for (Trigger& t : triggers) {
      if (t.fired || t.name != name || (t.percent >= 0 && percent < t.percent)) continue;
      t.fired = true;
      perform(t.action);
    }
  }

  // Reads whatever has arrived for up to ms milliseconds.
  void pump(int ms) {
    // At least one read is made even for 0 ms. After a packet the loop reads again without the
    // pause, but still checks the time.
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    do {
      trell::CommunicationBridge::CBPacket p;
      int rc = bridge ? bridge->readPacket(p) : -4;
      if (rc == 0) {
        received(p);
        continue;
      }
      // The flag keeps the end from being recorded twice, after received() or a "close" step has
      // already noted it.
      if (rc < 0 && bridgeOpen) {
        record->line("CLOSED");
        bridgeOpen = false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < until);
  }

  // False stops the script and makes run() return exitCode; only a failed wait does so. The line
  // must hold at least one word, which run() ensures.
  bool runStep(const std::string& line) {
    std::vector<std::string> w = words(line);
    if (w[0] == "send" && w.size() >= 2) {
      // Cut from the original line rather than rejoined from words, so "send a  b" keeps both
      // blanks in plain text.
      perform(line.substr(line.find("send") + 5));
    } else if (w[0] == "wait" && w.size() >= 2) {
      while (!seen.count(w[1]) && bridgeOpen && Clock::now() < deadline) pump(10);
      // Tests the name, not why the loop ended: a message that came just before the pipe closed
      // still satisfies the wait.
      if (!seen.count(w[1])) {
        record->line("WAIT_FAILED " + w[1]);
        exitCode = 3;
        return false;
      }
    } else if (w[0] == "sleep" && w.size() >= 2) {
      // Sleeping is reading, so messages are recorded and triggers fire meanwhile.
      pump(std::atoi(w[1].c_str()));
    } else if (w[0] == "close") {
      bridge->closeBridge();
      // With this cleared, run() skips its final loop, and later steps do not record the closing
      // as the other end's.
      bridgeOpen = false;
      record->line("CLOSED_HERE");
    } else if (w[0] == "exit") {
      record->line("EXIT_HERE");
      // Leaves without destructors and without waiting for an --exec child, with code 0. The line
      // above is on file already because Record flushes each one.
      std::_Exit(0);
    } else {
      record->line("BAD_STEP " + line);
    }
    return true;
  }

  std::unique_ptr<trell::CommunicationBridge> bridge;
  bool bridgeOpen = false;
  bool startSent = false;
  std::vector<Trigger> triggers;
  std::set<std::string> seen;
  Clock::time_point deadline;
};

// Groups go before the user id, since after setuid() to an ordinary user the process may no longer
// change them.
bool dropTo(const std::string& name) {
  struct passwd* pw = getpwnam(name.c_str());
  if (!pw) return false;
  return setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

// The "=" is part of the match, so key "start" does not take "--start-delay=50". On a mismatch out
// is left alone.
bool optionValue(const std::string& arg, const char* key, std::string& out) {
  std::string prefix = std::string("--") + key + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  out = arg.substr(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Standin s;
  std::string recordPath, asUser, scriptPath, value;
  std::vector<std::string> exec;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--exec") {
      for (++i; i < argc; ++i) exec.push_back(argv[i]);
    } else if (optionValue(a, "pipe", value)) {
      s.pipe = value;
    } else if (optionValue(a, "record", value)) {
      recordPath = value;
    } else if (optionValue(a, "start", value)) {
      s.startMode = value;
    } else if (optionValue(a, "start-delay", value)) {
      s.startDelayMs = std::atoi(value.c_str());
    } else if (optionValue(a, "xml", value)) {
      s.xmlPath = value;
      s.haveXml = true;
    } else if (optionValue(a, "user", value)) {
      s.user = value;
      s.haveUser = true;
    } else if (optionValue(a, "password", value)) {
      s.password = value;
      s.havePassword = true;
    } else if (optionValue(a, "as", value)) {
      asUser = value;
    } else if (optionValue(a, "script", value)) {
      scriptPath = value;
    } else if (optionValue(a, "do", value)) {
      s.script.push_back(value);
    } else if (optionValue(a, "max-ms", value)) {
      s.maxMs = std::atol(value.c_str());
    } else {
      std::fprintf(stderr, "desktop_standin: unknown argument %s\n", a.c_str());
      return 64;
    }
  }
  if (s.pipe.empty()) {
    std::fprintf(stderr, "desktop_standin: --pipe=NAME is required\n");
    return 64;
  }
  if (!scriptPath.empty()) {
    std::ifstream in(scriptPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Lines of the file run before those given with --do, whatever their order on the command
    // line.
    s.script.insert(s.script.begin(), lines.begin(), lines.end());
  }
  // The record is opened before privileges go, so the test may keep it in a private folder.
  s.record = std::make_unique<peer::Record>(recordPath);
  pid_t child = -1;
  if (!exec.empty()) {
    std::vector<std::string> args{"--mode=update", "--hxaPipeName=" + s.pipe};
    args.insert(args.end(), exec.begin() + 1, exec.end());
    int error = 0;
    if (!platform::spawnProcess(exec[0], args, child, error)) {
      s.record->line("EXEC_FAILED " + std::string(std::strerror(error)));
      return 5;
    }
  }
  if (!asUser.empty() && !dropTo(asUser)) {
    s.record->line("DROP_FAILED " + asUser);
    return 6;
  }
  int rc = s.run();
  // The child's exit code wins over rc: a failed wait then shows only as WAIT_FAILED in the
  // record.
  if (child > 0) {
    int status = 0;
    if (platform::waitForProcess(child, status)) {
      s.record->line("EXIT " + std::to_string(status));
      return status;
    }
  }
  return rc;
}
