// The answer word and the credentials under concurrent writers: the library's thread calls the
// status callback while the window's (or the desktop app's) thread answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/install_thread.h"
#include "app/qar_session_proxy.h"
#include "app/qar_types.h"

namespace {

using Clock = std::chrono::steady_clock;

InstallThreadEnv envFor(QarSessionProxy& session) {
  InstallThreadEnv env;
  env.session = &session;
  env.raiseError = [](int, bool, bool) {};
  env.updateProgress = [](float, bool, bool) {};
  env.runActive = [] { return true; };
  return env;
}

}  // namespace

// A Cancel written at any moment reaches the library exactly once, whatever the callback was
// marking or asking at that moment.
TEST(InstallCallbackThreads, CancelAmidCallbacksIsNeverLost) {
  QarSessionProxy session;
  InstallThreadEnv env = envFor(session);
  InstallCallbackScope scope(env);
  // Marks 1 and 6, plain progress, and a retryable error that asks the user.
  std::vector<JexStatusRecord> records(5);
  records[0].kind = 1;
  records[1].kind = 2;
  records[2].kind = 3;
  records[3].kind = 0;
  records[3].percent = 20;
  records[4].status = 207;
  records[4].retryable = 1;

  // One answerer for all rounds: each round it writes Cancel once, after a varying delay, while
  // the library's thread keeps calling. It sleeps until armed and delays by spinning: a yield
  // hands the core to whatever else runs, which on a loaded machine costs a time slice each.
  std::atomic<int> armed{-1};
  std::atomic<bool> done{false};
  std::thread answerer([&] {
    for (int round = 0;; ++round) {
      for (int seen = armed.load(); seen != round && !done.load(); seen = armed.load())
        armed.wait(seen);
      if (done.load()) break;
      for (int spin = 0; spin < (round % 64) * 40; ++spin) asm volatile("" ::: "memory");
      session.jexCallbackAction.store(kJexActionCancel);
    }
  });
  auto finish = [&] {
    done = true;
    armed = -2;
    armed.notify_all();
    answerer.join();
  };
  constexpr int kRounds = 3000;
  for (int round = 0; round < kRounds; ++round) {
    session.jexCallbackAction = kJexActionNone;
    int cancels = 0;
    int calls = 0;
    armed = round;
    armed.notify_all();
    auto deadline = Clock::now() + std::chrono::seconds(60);
    // After a Cancel arrived the library stops; until then it keeps reporting.
    while (cancels == 0 && Clock::now() < deadline) {
      JexStatusRecord r = records[calls++ % records.size()];
      if (jexInstallStatusCallback(&r) == kJexActionCancel) ++cancels;
    }
    if (cancels != 1) {
      finish();
      FAIL() << "round " << round << ": cancel lost after " << calls << " calls";
    }
    // Consumed: the next call does not cancel again.
    JexStatusRecord progress = records[3];
    EXPECT_EQ(jexInstallStatusCallback(&progress), 0);
  }
  finish();
}

// Credentials replaced while the library retries: every answer carries a whole pair (never a
// user of one write and a password of another), and every pair handed out stays readable until
// the install ends.
TEST(InstallCallbackThreads, CredentialsReplacedMidInstall) {
  QarSessionProxy session;
  session.setProxyCredentials("user-0", "pass-0");
  InstallThreadEnv env = envFor(session);
  InstallCallbackScope scope(env);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop.load(); ++i) {
      // Longer than any small-string buffer, so a torn or freed copy would show.
      std::string n = std::to_string(i) + std::string(40, 'x');
      session.setProxyCredentials("user-" + n, "pass-" + n);
      session.jexCallbackAction.store(kJexActionRetry);
    }
  });
  std::vector<std::pair<const char*, const char*>> handed;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (handed.size() < 2000 && Clock::now() < deadline) {
    JexStatusRecord r{};
    r.status = 212;
    r.retryable = 1;
    if (jexInstallStatusCallback(&r) == kJexActionRetry) {
      ASSERT_NE(r.proxyUserName, nullptr);
      ASSERT_NE(r.proxyPassword, nullptr);
      handed.emplace_back(r.proxyUserName, r.proxyPassword);
    }
  }
  stop = true;
  writer.join();
  ASSERT_GT(handed.size(), 100u);
  for (const auto& [user, password] : handed) {
    std::string u = user, p = password;
    ASSERT_EQ(u.rfind("user-", 0), 0u) << u;
    ASSERT_EQ(p.rfind("pass-", 0), 0u) << p;
    EXPECT_EQ(u.substr(5), p.substr(5));
  }
}
