// The one way root opens a file where another user can write: whatever that user put at the
// name is judged before it is opened, refused at once when it is no plain file of the folder's
// user, and what is opened is the very file judged.
#include "trellutils/guarded_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 65534;

// A folder of the user's, as its logs folder is.
fs::path usersFolder(const std::string& name) {
  const fs::path dir = trelltest::freshScratch("/tmp", "guarded/" + name);
  EXPECT_EQ(chown(dir.c_str(), kUser, kUser), 0);
  return dir;
}

bool writeOwned(const fs::path& p, const std::string& text, uid_t owner) {
  { std::ofstream(p, std::ios::binary) << text; }
  return chown(p.c_str(), owner, owner) == 0;
}

bool bindSocket(const fs::path& p) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
  const bool bound =
      fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return bound;
}

}  // namespace

// Catches: an open that waits on a FIFO for ever, or that writes to (or reads) whatever the user
// put at the name: a socket, a link to a file of root's, a second name of root's file, another
// user's file, a folder.
TEST(GuardedOpen, RefusesAtOnceWhatIsNoPlainFileOfTheFoldersUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act in another user's folder";
  const fs::path dir = usersFolder("refused");
  const fs::path roots = trelltest::freshScratch("/tmp", "guarded/roots") / "secret";
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> plant;
    const char* why;
    int error;
  } cases[] = {
      {"fifo", [](const fs::path& p) { return mkfifo(p.c_str(), 0666) == 0; }, "it is a FIFO",
       EPERM},
      {"socket", bindSocket, "it is a socket", EPERM},
      {"link", [&](const fs::path& p) { return symlink(roots.c_str(), p.c_str()) == 0; },
       "it is a link", ELOOP},
      {"hard link", [&](const fs::path& p) { return link(roots.c_str(), p.c_str()) == 0; },
       "it has 2 links", EMLINK},
      {"other user's file", [](const fs::path& p) { return writeOwned(p, "theirs", 1); },
       "it belongs to uid 1", EPERM},
      {"folder", [](const fs::path& p) { return mkdir(p.c_str(), 0755) == 0; }, "it is a folder",
       EPERM},
  };
  for (const Case& c : cases) {
    for (const bool create : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (create ? ", to append or make" : ", to read"));
      ASSERT_TRUE(writeOwned(roots, "root's", 0));
      const fs::path at = dir / "Hxa.log";
      std::error_code ec;
      fs::remove_all(at, ec);
      ASSERT_TRUE(c.plant(at));
      // In a child with a bound: a regression that waits on the FIFO fails the case, not the run.
      const int code = trelltest::boundedChild([&] {
        const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        trell::GuardedOpen how;
        how.access = create ? O_WRONLY | O_APPEND : O_RDONLY;
        how.create = create;
        trell::GuardedFile file;
        if (trell::openGuardedAt(folder, "Hxa.log", how, file)) {
          (void)!write(file.fd, "written", 7);
          return 1;
        }
        if (file.why != c.why) {
          std::fprintf(stderr, "why: %s\n", file.why.c_str());
          return 2;
        }
        return file.error == c.error ? 0 : 3;
      });
      EXPECT_EQ(code, 0) << "1: opened, 2: another reason, 3: another error, 142: it waited";
      EXPECT_EQ(trelltest::readAll(roots), "root's");
    }
  }
  // A device is looked at, never opened.
  trell::GuardedFile device;
  EXPECT_FALSE(trell::openGuarded("/dev/zero", trell::GuardedOpen{}, device));
  EXPECT_EQ(device.why, "it is a device");
}

// Catches: a file refused that is the folder user's own or root's, a file made with the umask's
// mode or left root's in the user's folder, an existing file taken when only a new one may be.
TEST(GuardedOpen, TakesTheUsersAndRootsFilesAndMakesNewOnesAsAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act in another user's folder";
  const fs::path dir = usersFolder("taken");
  const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const uid_t owner : {uid_t(0), kUser}) {
    SCOPED_TRACE(owner);
    ASSERT_TRUE(writeOwned(dir / "T.log", "old\n", owner));
    trell::GuardedOpen how;
    how.access = O_WRONLY | O_APPEND;
    trell::GuardedFile file;
    ASSERT_TRUE(trell::openGuardedAt(folder, "T.log", how, file)) << file.why;
    EXPECT_FALSE(file.created);
    EXPECT_EQ(write(file.fd, "new\n", 4), 4);
    close(file.fd);
    EXPECT_EQ(trelltest::readAll(dir / "T.log"), "old\nnew\n");
  }
  // In a folder of root's, the same user's file is somebody else's.
  const fs::path rootsDir = trelltest::freshScratch("/tmp", "guarded/roots-folder");
  ASSERT_TRUE(writeOwned(rootsDir / "T.log", "theirs", kUser));
  trell::GuardedFile theirs;
  EXPECT_FALSE(trell::openGuarded((rootsDir / "T.log").string(), trell::GuardedOpen{}, theirs));
  EXPECT_EQ(theirs.why, "it belongs to uid 65534");

  const mode_t umaskBefore = umask(077);
  trell::GuardedOpen making;
  making.access = O_WRONLY;
  making.createOnly = true;
  making.mode = 0644;
  making.handTo = std::make_pair(kUser, kUser);
  trell::GuardedFile made;
  const bool ok = trell::openGuardedAt(folder, "new.log", making, made);
  umask(umaskBefore);
  ASSERT_TRUE(ok) << made.why;
  EXPECT_TRUE(made.created);
  close(made.fd);
  struct stat st {};
  ASSERT_EQ(lstat((dir / "new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  trell::GuardedFile again;
  EXPECT_FALSE(trell::openGuardedAt(folder, "new.log", making, again));
  EXPECT_EQ(again.error, EEXIST);
  close(folder);
}

// Catches: a post to a peer's FIFO that waits for a reader, or that goes to a FIFO of anybody
// else's or to a plain file.
TEST(GuardedOpen, APeersFifoIsOpenedWithoutWaitingForItsReader) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act in another user's folder";
  const fs::path dir = usersFolder("fifo");
  const fs::path event = dir / "F14F3523";
  ASSERT_EQ(mkfifo(event.c_str(), 0600), 0);
  ASSERT_EQ(chown(event.c_str(), kUser, kUser), 0);
  trell::GuardedOpen how;
  how.access = O_WRONLY;
  how.fifo = true;
  how.folderUser = kUser;
  trell::GuardedFile nobodyReads;
  EXPECT_FALSE(trell::openGuarded(event.string(), how, nobodyReads));
  EXPECT_EQ(nobodyReads.error, ENXIO);
  const int reader = open(event.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  trell::GuardedFile post;
  ASSERT_TRUE(trell::openGuarded(event.string(), how, post)) << post.why;
  EXPECT_EQ(write(post.fd, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(reader, &byte, 1), 1);
  close(post.fd);
  close(reader);
  ASSERT_EQ(unlink(event.c_str()), 0);
  ASSERT_TRUE(writeOwned(event, "", kUser));
  trell::GuardedFile plain;
  EXPECT_FALSE(trell::openGuarded(event.string(), how, plain));
  EXPECT_EQ(plain.why, "it is a regular file");
}

// Catches: an open that waits out the kernel's lease-break time (45 s by default) because the
// folder's user holds a lease on the file and does not give it up: with the three logs a run
// took minutes, and a signal took effect that much later.
TEST(GuardedOpen, ALeaseOfTheFoldersUserRefusesTheFileAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act in another user's folder";
  const fs::path dir = usersFolder("lease");
  const fs::path file = dir / "Hxa.log";
  ASSERT_TRUE(writeOwned(file, "a line\n", kUser));
  struct Case {
    const char* what;
    int lease;
    int access;
  } cases[] = {
      {"write lease, opened to append", F_WRLCK, O_WRONLY | O_APPEND},
      {"write lease, opened to read", F_WRLCK, O_RDONLY},
      {"read lease, opened to write", F_RDLCK, O_RDWR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trelltest::Child holder([&] {
      // A holder that keeps its lease when the kernel asks for it back.
      signal(SIGIO, SIG_IGN);
      if (setgid(kUser) != 0 || setuid(kUser) != 0) return 'u';
      const int fd = open(file.c_str(), (c.lease == F_WRLCK ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      return fd >= 0 && fcntl(fd, F_SETLEASE, c.lease) == 0 ? 'y' : 'n';
    });
    ASSERT_EQ(holder.answer(60000), 'y');
    trell::GuardedOpen how;
    how.access = c.access;
    how.folderUser = kUser;
    trell::GuardedFile out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(trell::openGuarded(file.string(), how, out));
    // The refusal is the proof that nothing waited; the bound is far below the break time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(out.error, EWOULDBLOCK);
    EXPECT_EQ(out.why, "another process holds a lease on it");
    EXPECT_EQ(out.fd, -1);
    holder.release();
    holder.wait();
  }
  // Without a lease the file is taken, and its descriptor waits for its reads and writes again.
  trell::GuardedOpen how;
  how.access = O_WRONLY | O_APPEND;
  how.folderUser = kUser;
  trell::GuardedFile out;
  ASSERT_TRUE(trell::openGuarded(file.string(), how, out)) << out.why;
  EXPECT_EQ(fcntl(out.fd, F_GETFL) & O_NONBLOCK, 0);
  close(out.fd);
}

// Catches: a copy that costs what a size claims, not what the data is: a sparse file of
// gigabytes (its size cost its maker nothing) or one larger than the caller takes, copied whole
// before anything judged it.
TEST(GuardedOpen, ACopyCostsWhatTheDataIsNeverWhatASizeClaims) {
  const fs::path dir = trelltest::freshScratch("/tmp", "guarded/copies");
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;
    uint64_t ceiling;
    int error;
    std::string why;
  } cases[] = {
      {"at the ceiling", [](const fs::path& p) { return writeOwned(p, std::string(4096, 'a'), 0); },
       4096, 0, ""},
      {"past the ceiling",
       [](const fs::path& p) { return writeOwned(p, std::string(4097, 'a'), 0); }, 4096, EFBIG,
       "it is 4097 bytes, more than the 4096 it may be"},
      {"sparse, 8 GiB",
       [](const fs::path& p) {
         return writeOwned(p, "", 0) && truncate(p.c_str(), 8LL << 30) == 0;
       },
       trell::kNoCeiling, EFBIG, "its blocks hold less than its 8589934592 bytes"},
      {"a hole before its data",
       [](const fs::path& p) {
         if (!writeOwned(p, "", 0)) return false;
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1 << 20);
         f << std::string(4096, 'z');
         return f.good();
       },
       trell::kNoCeiling, EFBIG, "its blocks hold less than its 1052672 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = dir / (std::string(c.name) + ".src");
    const fs::path to = dir / (std::string(c.name) + ".copy");
    ASSERT_TRUE(c.make(from));
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(trell::copyGuardedFile(from.string(), trell::GuardedOpen{}, to.string(), 0600, why,
                                     c.ceiling),
              c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(fs::exists(to), c.error == 0);
    if (c.error == 0) {
      EXPECT_EQ(trelltest::readAll(to.string()), trelltest::readAll(from.string()));
    }
    fs::remove(from);
  }
}
