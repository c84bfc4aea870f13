#include "trellutils/communication_bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/ipc_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"

namespace {

using Bridge = trell::CommunicationBridge;
using Packet = trell::CommunicationBridge::CBPacket;
using Clock = std::chrono::steady_clock;

std::string uniqueName(const char* base) {
  static int counter = 0;
  return std::string(base) + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// Polls readPacket until it answers something other than "nothing yet" or the bound passes.
int readWithin(Bridge& b, Packet& out, int timeoutMs = 60000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int rc = b.readPacket(out);
    if (rc != 1 || Clock::now() > deadline) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The peer process: echoes every packet back with "echo:" in front, type and id kept, until
// the channel closes; answers 'y' when it connected.
trelltest::Child echoPeer(const std::string& name, int context) {
  return trelltest::Child(
      [name, context] {
        Bridge b;
        if (b.initCommBridge(context, name, true, 60000, nullptr, nullptr) != 0) return 'n';
        for (;;) {
          Packet p;
          int rc = readWithin(b, p);
          if (rc != 0 || p.type == 4) break;
          Packet reply = p;
          reply.payload =
              "echo:" + std::to_string(p.payload.size()) + ":" + p.payload.substr(0, 64);
          b.writePacket(reply);
        }
        b.closeBridge();
        return 'y';
      },
      false);
}

TEST(CommunicationBridge, EveryPairOfRolesCarriesPacketsBothWays) {
  const std::pair<int, int> pairs[] = {{1, 3}, {2, 4}, {3, 1}, {4, 2}};
  for (auto [mine, theirs] : pairs) {
    std::string name = uniqueName("roles");
    auto peer = echoPeer(name, theirs);
    Bridge b;
    ASSERT_EQ(b.initCommBridge(mine, name, true, 60000, nullptr, nullptr), 0) << mine;
    Packet out;
    out.type = 10;
    out.id = 65535;
    out.payload = "<message><type>PROGRESS</type></message>";
    ASSERT_EQ(b.writePacket(out), 0);
    Packet in;
    ASSERT_EQ(readWithin(b, in), 0) << mine;
    EXPECT_EQ(in.type, 10u);
    EXPECT_EQ(in.id, 65535u);
    EXPECT_EQ(in.payload, "echo:40:" + out.payload);
    EXPECT_EQ(in.length, in.payload.size() + 1);
    EXPECT_EQ(b.closeBridge(), 0);
    EXPECT_EQ(peer.answer(60000), 'y');
  }
}

TEST(CommunicationBridge, BadArgumentsAndSecondInit) {
  Bridge b;
  EXPECT_EQ(b.initCommBridge(1, "", false, 0, nullptr, nullptr), -7);
  EXPECT_EQ(b.initCommBridge(0, "x", false, 0, nullptr, nullptr), -7);
  EXPECT_EQ(b.initCommBridge(5, "x", false, 0, nullptr, nullptr), -7);
  // A name is a file name in the pipe folder, never a path out of it.
  EXPECT_EQ(b.initCommBridge(1, "../escape", false, 0, nullptr, nullptr), -7);
  EXPECT_EQ(b.initCommBridge(1, "..", false, 0, nullptr, nullptr), -7);

  std::string name = uniqueName("twice");
  auto peer = echoPeer(name, 3);
  ASSERT_EQ(b.initCommBridge(1, name, true, 60000, nullptr, nullptr), 0);
  EXPECT_EQ(b.initCommBridge(1, name, true, 60000, nullptr, nullptr), 5);
  b.closeBridge();
}

TEST(CommunicationBridge, NoPeerWithoutWaitingGivesUpAfterOneTryAndLeavesNothingOpen) {
  int before = openDescriptors();
  Bridge b;
  auto start = Clock::now();
  EXPECT_EQ(b.initCommBridge(1, uniqueName("lonely"), false, 60000, nullptr, nullptr), 4);
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(450));
  // Far below the sixty seconds a waiting open would take, whatever the load.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(openDescriptors(), before);
  Packet p;
  EXPECT_EQ(b.readPacket(p), -4);
  Packet w;
  EXPECT_EQ(b.writePacket(w), -4);
}

TEST(CommunicationBridge, IdleOpenBridgeReadsThePlaceholder) {
  std::string name = uniqueName("idle");
  auto peer = echoPeer(name, 3);
  Bridge b;
  ASSERT_EQ(b.initCommBridge(1, name, true, 60000, nullptr, nullptr), 0);
  Packet p;
  p.type = 1;
  p.payload = "stale";
  EXPECT_EQ(b.readPacket(p), 1);
  EXPECT_EQ(p.type, 65535u);
  EXPECT_EQ(p.id, 65535u);
  EXPECT_EQ(p.length, 0u);
  EXPECT_TRUE(p.payload.empty());
  b.closeBridge();
}

TEST(CommunicationBridge, LargestPacketPassesAndOneByteMoreIsRefused) {
  std::string name = uniqueName("large");
  auto peer = echoPeer(name, 3);
  Bridge b;
  ASSERT_EQ(b.initCommBridge(1, name, true, 60000, nullptr, nullptr), 0);
  Packet big;
  big.type = 10;
  big.payload.assign(409599, 'x');
  ASSERT_EQ(b.writePacket(big), 0);
  Packet in;
  ASSERT_EQ(readWithin(b, in), 0);
  EXPECT_EQ(in.payload.substr(0, 13), "echo:409599:x");
  big.payload.push_back('x');
  EXPECT_EQ(b.writePacket(big), 2);
  // Nothing of the refused packet went out: the next one arrives intact.
  Packet small;
  small.type = 10;
  small.payload = "after";
  ASSERT_EQ(b.writePacket(small), 0);
  ASSERT_EQ(readWithin(b, in), 0);
  EXPECT_EQ(in.payload, "echo:5:after");
  b.closeBridge();
}

TEST(CommunicationBridge, KilledPeerYieldsTheClosureNoticeThenClosed) {
  std::string name = uniqueName("killed");
  trelltest::Child peer([name] {
    static Bridge b;
    return b.initCommBridge(3, name, true, 60000, nullptr, nullptr) == 0 ? 'y' : 'n';
  });
  Bridge b;
  // A slow notify holds the reader thread just after it queued the notice: the channel must
  // read as closed already, not as "nothing yet".
  auto slowNotify = [](void*) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  ASSERT_EQ(b.initCommBridge(1, name, true, 60000, slowNotify, nullptr), 0);
  ASSERT_EQ(peer.answer(60000), 'y');
  Packet hello;
  hello.type = 10;
  hello.payload = "hello";
  ASSERT_EQ(b.writePacket(hello), 0);
  peer.kill();
  peer.wait();
  Packet p;
  // Before the first packet from the peer, a missing writer is given time to connect.
  ASSERT_EQ(readWithin(b, p), 0);
  EXPECT_EQ(p.type, 4u);
  EXPECT_EQ(p.id, 65535u);
  EXPECT_EQ(p.payload, "Pipe is closed on other end or is invalid");
  EXPECT_EQ(b.readPacket(p), -4);
  EXPECT_EQ(b.writePacket(hello), -4);
  EXPECT_EQ(b.closeBridge(), 0);
}

// A raw peer that writes whatever bytes a test gives it into our read FIFO.
class RawPeer {
 public:
  RawPeer(Bridge& bridge, const std::string& name) {
    std::string base = platform::pipeFolder() + "/" + name;
    mkfifo((base + "_IN").c_str(), 0600);
    mkfifo((base + "_OUT").c_str(), 0600);
    auto init = std::async(std::launch::async, [&bridge, name] {
      return bridge.initCommBridge(1, name, true, 60000, nullptr, nullptr);
    });
    outFd = open((base + "_OUT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (inFd == -1 && Clock::now() < deadline) {
      inFd = open((base + "_IN").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (inFd == -1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    initResult = init.get();
  }
  ~RawPeer() {
    if (inFd != -1) close(inFd);
    if (outFd != -1) close(outFd);
  }
  void sendHeader(uint32_t type, uint32_t id, uint32_t length) {
    uint32_t h[3] = {type, id, length};
    ASSERT_EQ(write(inFd, h, sizeof(h)), 12);
  }
  void sendBytes(const std::string& s) {
    ASSERT_EQ(write(inFd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  int initResult = -100;
  int inFd = -1;
  int outFd = -1;
};

TEST(CommunicationBridge, ZeroOrOversizedLengthClosesTheChannelCleanly) {
  for (uint32_t length : {0u, 409601u, 0xFFFFFFFFu}) {
    Bridge b;
    RawPeer peer(b, uniqueName("badlen"));
    ASSERT_EQ(peer.initResult, 0);
    peer.sendHeader(10, 1, 6);
    peer.sendBytes(std::string("first", 6));
    peer.sendHeader(10, 2, length);
    Packet p;
    ASSERT_EQ(readWithin(b, p), 0);
    EXPECT_EQ(p.payload, "first");
    EXPECT_EQ(p.id, 1u);
    ASSERT_EQ(readWithin(b, p), 0) << length;
    EXPECT_EQ(p.type, 4u) << length;
    EXPECT_EQ(p.payload, "Pipe is closed on other end or is invalid");
    EXPECT_EQ(readWithin(b, p), -4);
    EXPECT_EQ(b.closeBridge(), 0);
  }
}

TEST(CommunicationBridge, PayloadStopsAtItsFirstNulAndLengthIsRecomputed) {
  Bridge b;
  RawPeer peer(b, uniqueName("nul"));
  ASSERT_EQ(peer.initResult, 0);
  peer.sendHeader(7, 9, 8);
  peer.sendBytes(std::string("ab\0cdefg", 8));
  Packet p;
  ASSERT_EQ(readWithin(b, p), 0);
  EXPECT_EQ(p.payload, "ab");
  EXPECT_EQ(p.length, 3u);
  EXPECT_EQ(p.type, 7u);
  EXPECT_EQ(p.id, 9u);
  b.closeBridge();
}

// The design left a reader blocked for good on a peer that keeps its end open and says nothing.
TEST(CommunicationBridge, CloseBridgeReturnsWhileThePeerIsSilentEvenMidPacket) {
  for (bool midPacket : {false, true}) {
    Bridge b;
    RawPeer peer(b, uniqueName("silent"));
    ASSERT_EQ(peer.initResult, 0);
    if (midPacket) {
      peer.sendHeader(10, 1, 100);
      peer.sendBytes("only part");
      // The reader has taken the bytes in once the FIFO is empty: it then waits mid-packet.
      int queued = -1;
      for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
        ASSERT_EQ(ioctl(peer.inFd, FIONREAD, &queued), 0);
        if (queued == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(queued, 0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto start = Clock::now();
    auto closed = std::async(std::launch::async, [&b] { return b.closeBridge(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(closed.get(), 0);
    // Held by nothing the silent peer does; the bound only allows for a loaded machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    Packet p;
    EXPECT_EQ(b.readPacket(p), -4);
  }
}

TEST(CommunicationBridge, NotifyRunsForEveryQueuedPacket) {
  std::atomic<int> calls{0};
  auto notify = [](void* arg) { ++*static_cast<std::atomic<int>*>(arg); };
  std::string name = uniqueName("notify");
  auto peer = echoPeer(name, 3);
  Bridge b;
  ASSERT_EQ(b.initCommBridge(1, name, true, 60000, notify, &calls), 0);
  Packet p;
  p.type = 10;
  p.payload = "ping";
  ASSERT_EQ(b.writePacket(p), 0);
  Packet in;
  ASSERT_EQ(readWithin(b, in), 0);
  EXPECT_EQ(calls.load(), 1);
  b.closeBridge();
}

class PipeFiles : public ::testing::Test {
 protected:
  std::string base(const std::string& name) { return platform::pipeFolder() + "/" + name; }
};

// Running as root, the bridge must neither create FIFOs others may write nor open whatever
// sits at the path; the FIFOs it made are gone once it closes (also when the peer never came),
// and one it found is used as it is and left in place.
TEST_F(PipeFiles, CreatedPrivateRemovedAtCloseAndAFoundOneKept) {
  std::string name = uniqueName("mode");
  {
    auto peer = echoPeer(name, 3);
    Bridge b;
    ASSERT_EQ(b.initCommBridge(1, name, true, 60000, nullptr, nullptr), 0);
    for (const char* suffix : {"_IN", "_OUT"}) {
      struct stat st;
      ASSERT_EQ(lstat((base(name) + suffix).c_str(), &st), 0) << suffix;
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
      EXPECT_EQ(st.st_uid, geteuid());
    }
    b.closeBridge();
  }
  for (const char* suffix : {"_IN", "_OUT"}) {
    struct stat st;
    EXPECT_NE(lstat((base(name) + suffix).c_str(), &st), 0) << suffix << " left behind";
  }
  {
    const std::string lonely = uniqueName("lonelyfifo");
    Bridge b;
    EXPECT_EQ(b.initCommBridge(1, lonely, false, 1000, nullptr, nullptr), 4);
    struct stat st;
    EXPECT_NE(lstat((base(lonely) + "_IN").c_str(), &st), 0) << "left behind by a failed open";
    EXPECT_NE(lstat((base(lonely) + "_OUT").c_str(), &st), 0) << "left behind by a failed open";
  }
  ASSERT_EQ(mkfifo((base(name) + "_IN").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((base(name) + "_OUT").c_str(), 0600), 0);
  trelltest::HookCapture capture;
  {
    auto peer = echoPeer(name, 3);
    Bridge b;
    ASSERT_EQ(b.initCommBridge(1, name, true, 60000, nullptr, nullptr), 0);
    EXPECT_EQ(capture.count("Write pipe already exists.", 30), 1u);
    b.closeBridge();
  }
  struct stat st;
  EXPECT_EQ(lstat((base(name) + "_IN").c_str(), &st), 0) << "a FIFO it did not make removed";
  unlink((base(name) + "_IN").c_str());
  unlink((base(name) + "_OUT").c_str());
}

// A wide FIFO left from before may already be held open by another user; narrowing its mode
// leaves that descriptor valid, so the bridge must work on a fresh FIFO instead.
TEST_F(PipeFiles, WideFifoIsReplacedSoAnEarlierDescriptorReachesNothing) {
  struct Case {
    const char* suffix;
    mode_t mode;
    bool peersUser;
  } cases[] = {
      {"_IN", 0666, false}, {"_OUT", 0666, false}, {"_IN", 0620, false},
      {"_IN", 0606, true},  {"_OUT", 0660, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + (c.peersUser ? " peer's" : " ours"));
    std::string name = uniqueName("wide");
    std::string path = base(name) + c.suffix;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.peersUser) {
      ASSERT_EQ(chown(path.c_str(), 54321, 54321), 0);
    }
    int stale = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(stale, 0);
    Bridge b;
    if (c.peersUser) b.setPeerOwner(54321, 54321);
    b.initCommBridge(1, name, false, 0, nullptr, nullptr);
    struct stat now, old;
    ASSERT_EQ(fstat(stale, &old), 0);
    if (lstat(path.c_str(), &now) == 0) {
      EXPECT_NE(now.st_ino, old.st_ino) << "the earlier descriptor still reaches the pipe";
      EXPECT_EQ(now.st_mode & 0777, 0600u);
      EXPECT_EQ(now.st_uid, c.peersUser ? 54321u : geteuid());
    }
    b.closeBridge();
    close(stale);
  }
}

// The injection itself: a packet written through a descriptor opened on the wide FIFO before
// the bridge started must not arrive; one written afterwards through the path does.
TEST_F(PipeFiles, PacketFromAnEarlierWriterOfAWideFifoDoesNotArrive) {
  std::string name = uniqueName("inject");
  std::string in = base(name) + "_IN", out = base(name) + "_OUT";
  ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
  ASSERT_EQ(chmod(in.c_str(), 0666), 0);
  ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
  int stale = open(in.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  int outReader = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(stale, 0);
  ASSERT_GE(outReader, 0);
  auto frame = [](const std::string& text) {
    uint32_t header[3] = {10, 65535, static_cast<uint32_t>(text.size() + 1)};
    std::string bytes(reinterpret_cast<const char*>(header), sizeof(header));
    return bytes + text + '\0';
  };
  Bridge b;
  ASSERT_EQ(b.initCommBridge(1, name, false, 0, nullptr, nullptr), 0);
  std::string forged = frame("<forged/>");
  ASSERT_EQ(write(stale, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
  int fresh = open(in.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fresh, 0);
  std::string real = frame("<real/>");
  ASSERT_EQ(write(fresh, real.data(), real.size()), static_cast<ssize_t>(real.size()));
  Packet p;
  ASSERT_EQ(readWithin(b, p), 0);
  EXPECT_EQ(p.payload, "<real/>");
  b.closeBridge();
  close(fresh);
  close(stale);
  close(outReader);
}

// Catches: a pipe name another user took first (the name is on the command line for all to
// see) ending root's channel without a word, or root writing through what stands there. Root
// removes it, says what it was, and makes its own FIFO in its place; a process that is not root
// may not remove another user's entry in the sticky folder, and refuses it.
TEST_F(PipeFiles, WhatAnotherUserPutAtAPipesNameIsReplacedByRootAndRefusedByOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's entries";
  struct Case {
    const char* what;
    const char* kind;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"regular file", "a regular file",
       [](const std::string& p) { std::ofstream(p) << "precious"; }},
      {"symlink to a file", "a link",
       [](const std::string& p) {
         std::ofstream(p + ".target") << "precious";
         ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
       }},
      {"symlink to a fifo", "a link",
       [](const std::string& p) {
         ASSERT_EQ(mkfifo((p + ".fifo").c_str(), 0600), 0);
         ASSERT_EQ(symlink((p + ".fifo").c_str(), p.c_str()), 0);
       }},
      {"fifo of another user", "a FIFO",
       [](const std::string& p) {
         ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
         ASSERT_EQ(chmod(p.c_str(), 0666), 0);
       }},
      {"empty folder", "a folder",
       [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }},
  };
  for (const auto& c : cases) {
    for (const char* suffix : {"_IN", "_OUT"}) {
      SCOPED_TRACE(std::string(c.what) + suffix);
      for (const bool asRoot : {true, false}) {
        std::string name = uniqueName("planted");
        std::string path = base(name) + suffix;
        c.plant(path);
        ASSERT_EQ(lchown(path.c_str(), 54321, 54321), 0);
        if (!asRoot) {
          // User 65534 cannot remove it, and opens nothing it did not judge.
          const int code = trelltest::boundedChild([&] {
            if (setgid(65534) != 0 || setuid(65534) != 0) return 100;
            Bridge b;
            return b.initCommBridge(1, name, false, 0, nullptr, nullptr) == -6 ? 0 : 1;
          });
          EXPECT_EQ(code, 0) << "not refused by a process that is not root";
          struct stat st;
          EXPECT_EQ(lstat(path.c_str(), &st), 0) << "another user's entry went";
          std::filesystem::remove_all(path);
          continue;
        }
        trelltest::CaptureLogger logger;
        Bridge b;
        b.setLogger(&logger);
        // Looked at while the bridge waits for a writer, as its peer would find it.
        struct stat made {};
        bool seen = false;
        b.setOpenCancelCheck([&] {
          if (!seen) seen = lstat(path.c_str(), &made) == 0;
          return false;
        });
        EXPECT_EQ(b.initCommBridge(1, name, true, 1000, nullptr, nullptr), 4);
        ASSERT_TRUE(seen);
        EXPECT_TRUE(S_ISFIFO(made.st_mode));
        EXPECT_EQ(made.st_uid, 0u);
        EXPECT_EQ(made.st_mode & 0777, 0600u);
        const std::string line = "Pipe " + path + " was " + c.kind +
                                 " of uid 54321, neither this user's nor the peer's: removed, "
                                 "and the pipe made again in its place";
        size_t told = 0;
        for (const auto& r : logger.snapshot()) told += r.text == line;
        EXPECT_EQ(told, 1u) << logger.all();
        // Nothing was written through a link, and the FIFO it made went with the failed open.
        if (std::ifstream target{path + ".target"}) {
          std::string text;
          target >> text;
          EXPECT_EQ(text, "precious");
        }
        struct stat st;
        EXPECT_NE(lstat(path.c_str(), &st), 0);
      }
    }
  }
}

// Catches: the bridge's FIFOs opened other than through the one opener. What another user puts
// at a pipe's name after the bridge made its own, while it waits for its peer, is judged before
// it is opened: a FIFO of theirs never sees the bridge as its writer, a link is not followed, and
// the refusal says what stood there.
TEST_F(PipeFiles, WhatStandsAtAPipesNameWhenItIsOpenedIsJudgedFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's entries";
  struct Case {
    const char* what;
    const char* why;
    const char* fifoAt;  // where a FIFO is, after the planted name: its read end is held open
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"fifo of another user", "it belongs to uid 54321", "",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"symlink to a fifo", "it is a link", ".fifo",
       [](const std::string& p) {
         ASSERT_EQ(mkfifo((p + ".fifo").c_str(), 0600), 0);
         ASSERT_EQ(symlink((p + ".fifo").c_str(), p.c_str()), 0);
       }},
      {"regular file of another user", "it is a regular file", nullptr,
       [](const std::string& p) { std::ofstream(p) << "precious"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = uniqueName("swapped");
    const std::string path = base(name) + "_OUT";
    const std::string planted = path + ".planted";
    c.plant(planted);
    ASSERT_EQ(lchown(planted.c_str(), 54321, 54321), 0);
    const std::string fifo = c.fifoAt ? planted + c.fifoAt : "";
    const int reader = c.fifoAt ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (c.fifoAt) {
      ASSERT_GE(reader, 0);
    }
    trelltest::CaptureLogger logger;
    Bridge b;
    b.setLogger(&logger);
    // Put in place of the bridge's own write FIFO once the bridge made it and waits for a reader.
    bool swapped = false;
    b.setOpenCancelCheck([&] {
      if (!swapped) swapped = rename(planted.c_str(), path.c_str()) == 0;
      return false;
    });
    EXPECT_EQ(b.initCommBridge(1, name, true, 2000, nullptr, nullptr), -6);
    ASSERT_TRUE(swapped);
    const std::string line = "Refusing pipe " + path + ": " + c.why;
    size_t told = 0;
    for (const auto& r : logger.snapshot()) told += r.text == line;
    EXPECT_EQ(told, 1u) << logger.all();
    if (c.fifoAt) {
      // A writer that came and went leaves its reader hung up.
      pollfd p{reader, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 0), 0) << "the bridge opened the other user's FIFO";
      close(reader);
    }
    std::error_code ec;
    for (const std::string& left : {path, path + ".fifo", planted + ".fifo", base(name) + "_IN"})
      std::filesystem::remove(left, ec);
  }
}

TEST_F(PipeFiles, FifoOfThePeersUserIsAcceptedAndNewOnesAreHandedToIt) {
  std::string name = uniqueName("peeruser");
  ASSERT_EQ(mkfifo((base(name) + "_IN").c_str(), 0600), 0);
  ASSERT_EQ(chown((base(name) + "_IN").c_str(), 54321, 54321), 0);
  Bridge b;
  b.setPeerOwner(54321, 54321);
  // Looked at while the bridge waits for its writer, as the peer would find it.
  struct stat made {};
  bool seen = false;
  b.setOpenCancelCheck([&] {
    if (!seen) seen = lstat((base(name) + "_OUT").c_str(), &made) == 0;
    return false;
  });
  // No peer: the FIFOs are accepted and made, then no writer answers.
  EXPECT_EQ(b.initCommBridge(1, name, true, 1000, nullptr, nullptr), 4);
  ASSERT_TRUE(seen);
  EXPECT_EQ(made.st_uid, 54321u);
  EXPECT_EQ(made.st_mode & 0777, 0600u);
  // The one it made is gone with the failed open; the peer's own stays.
  struct stat st;
  EXPECT_NE(lstat((base(name) + "_OUT").c_str(), &st), 0);
  EXPECT_EQ(lstat((base(name) + "_IN").c_str(), &st), 0);
  unlink((base(name) + "_IN").c_str());
}

}  // namespace
