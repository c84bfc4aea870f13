#include "app/startup_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "app/application_facade.h"
#include "app/desktop_app_launch.h"
#include "app/qar_session_proxy.h"
#include "app/workflow_manager.h"
#include "platform/process.h"
#include "platform/root_prefix.h"
#include "platform/special_folders.h"
#include "telemetry/evs_event_manager.h"
#include "trellutils/file_utils.h"
#include "trellutils/string_utils.h"

trell::Logger* qarUtilsLogger() {
  static trell::Logger logger("Qar", "", "Download", "Qar", "QarUtils");
  return &logger;
}

bool fileExistsAtPath(const char* path) {
  if (!path) return false;
  struct stat st;
  return stat(path, &st) == 0;
}

namespace {

bool utilitiesFolderWith(const char* suffix, std::string& path) {
  std::string base;
  trell::FileUtils::FindFolder(trell::FileUtils::kLocalDomain,
                               trell::FileUtils::kUtilitiesFolderType, base);
  path = base + suffix;
  return true;
}

}  // namespace

bool getLarkspanFolderPath(std::string& path) {
  return utilitiesFolderWith("/Tovin Larkspan", path);
}

bool getNimbrelFolderPath(std::string& path) { return utilitiesFolderWith("/Tovin Nimbrel", path); }

bool getTempFolderPath(std::string& path) {
  path = platform::underRoot("/tmp") + "/";
  return true;
}

bool getConsoleUserHomePath(std::string& path) {
  // The console user's home comes from the password database; nobody's effective uid changes.
  platform::ConsoleUser user;
  if (platform::consoleUser(user)) {
    path = user.home;
    return true;
  }
  return trell::FileUtils::FindFolder(trell::FileUtils::kUserDomain,
                                      trell::FileUtils::kHomeFolderType, path);
}

bool assignCString(const char* text, std::string& out) {
  out = text ? text : "";
  return true;
}

bool removeFileAtPath(const std::string& path, int& errorCode) {
  if (path.empty()) errorCode = -80;
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0) return true;
  std::error_code ec;
  // remove_all deletes a link itself, never what it points to.
  std::filesystem::remove_all(path, ec);
  if (ec) {
    errorCode = ec.value();
    return false;
  }
  return true;
}

bool createUUIDString(std::string& text) { return trell::StringUtils::CreateUUIDString(text); }

void* createAutoreleasePool() { return nullptr; }

void releaseObject(void*) {}

namespace {

// "<GUID>-xxxxxx": the GUID in upper case, then mkdtemp's six characters; with a leading dot
// while the folder is being made.
bool isWorkFolderName(const char* name, bool& making) {
  making = name[0] == '.';
  if (making) ++name;
  if (std::strlen(name) != 43 || name[36] != '-') return false;
  for (int i = 0; i < 36; ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')))
      return false;
  }
  for (int i = 37; i < 43; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// A folder still being made is left alone for this long: it is renamed within moments.
constexpr time_t kMakingGrace = 60;

}  // namespace

int removeStaleWorkFolders(const std::string& tmp) {
  // Only root's own runs are swept: root owns what they made, and nobody else may remove it.
  if (geteuid() != 0) return 0;
  const int parent = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return 0;
  std::vector<std::string> stale;
  if (DIR* dir = fdopendir(::dup(parent))) {
    while (dirent* e = readdir(dir)) {
      bool making = false;
      if (!isWorkFolderName(e->d_name, making)) continue;
      struct stat st;
      // Never through a link, and never a folder of someone else's.
      if (fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != 0)
        continue;
      if (making && std::time(nullptr) - st.st_mtime < kMakingGrace) continue;
      const int fd = ::openat(parent, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      // A live run holds the lock on its folder for as long as it runs.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) stale.push_back(e->d_name);
      ::close(fd);
    }
    closedir(dir);
  }
  ::close(parent);
  int removed = 0;
  for (const std::string& name : stale) {
    std::error_code ec;
    // remove_all deletes links themselves, never what they point to.
    std::filesystem::remove_all(tmp + "/" + name, ec);
    if (ec) {
      qarUtilsLogger()->warn("", "Could not remove the work folder %s of an earlier run: %s",
                             name.c_str(), ec.message().c_str());
    } else {
      qarUtilsLogger()->info("Removed the work folder %s of an earlier run", name.c_str());
      ++removed;
    }
  }
  return removed;
}

bool createUniqueTempFolder(std::string& path) {
  std::string tmp = platform::underRoot("/tmp");
  if (!platform::rootPrefix().empty()) {
    std::error_code ec;
    std::filesystem::create_directories(tmp, ec);
  }
  removeStaleWorkFolders(tmp);
  std::string uuid;
  createUUIDString(uuid);
  // mkdtemp makes the folder exclusively with mode 0700: nobody can have planted it. It is made
  // under a hidden name and locked before it takes its own, so that no sweep by another run
  // can take it for a killed run's.
  std::string name = tmp + "/." + uuid + "-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return false;
  const std::string making = buffer.data();
  const std::string final = tmp + "/" + making.substr(tmp.size() + 2);
  // Held (never closed) for the life of the process; not inherited by the programs it starts.
  const int lock = ::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0 ||
      renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
    if (lock >= 0) ::close(lock);
    ::rmdir(making.c_str());
    return false;
  }
  path = final;
  return true;
}

void replacePlaceholder(std::string& out, std::string& text, const std::string& value,
                        const std::string& name) {
  const std::string marker = "@#" + name;
  size_t p = text.find(marker);
  if (p != std::string::npos) {
    size_t q = text.find("@#", p + 1);
    if (q != std::string::npos) text.replace(p, q + 2 - p, value);
  }
  out = text;
}

bool getMainScreenResolution(int& x, int& y) {
  // The device resolution of a screen without its own report: the customary 72 dots per inch.
  x = 72;
  y = 72;
  return true;
}

bool getLaunchAgentsFolderPath(std::string& path) {
  path = platform::underRoot("/etc/xdg/autostart") + "/";
  return true;
}

// ---------------------------------------------------------------------------------------------
// The desktop app's autostart entry.

namespace {

// An override disables the entry with "Hidden=true" or "X-GNOME-Autostart-enabled=false".
bool overrideDisables(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return true;
    start = end + 1;
  }
  return false;
}

const char* findTool(const char* name) {
  static const char* const folders[] = {"/usr/bin/", "/bin/"};
  static thread_local std::string found;
  for (const char* folder : folders) {
    found = std::string(folder) + name;
    if (access(found.c_str(), X_OK) == 0) return found.c_str();
  }
  return nullptr;
}

// The elevation tool, resolved like every system path under a root prefix when one is set and
// the tool is there (the tests' stand-in), else the system's.
std::string elevationToolPath() {
  if (!platform::rootPrefix().empty()) {
    const std::string prefixed = platform::underRoot("/usr/bin/pkexec");
    struct stat st;
    if (stat(prefixed.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
        access(prefixed.c_str(), X_OK) == 0)
      return prefixed;
  }
  const char* tool = findTool("pkexec");
  return tool ? tool : "";
}

}  // namespace

void loadHxaLaunchAgent() { loadHxaLaunchAgent(LaunchAgentSeams{}); }

void loadHxaLaunchAgent(const LaunchAgentSeams& seams) {
  trell::Logger* log = qarUtilsLogger();
  std::string folder;
  getLaunchAgentsFolderPath(folder);
  const std::string file = std::string(kLaunchAgentStem) + ".desktop";
  const std::string entry = folder + file;
  if (!fileExistsAtPath(entry.c_str())) {
    log->info("LaunchAgent %s is not present; nothing to load", entry.c_str());
    return;
  }
  platform::ConsoleUser user;
  bool known = seams.consoleUser ? seams.consoleUser(user) : platform::consoleUser(user);
  if (!known) {
    log->info("No console user to load the LaunchAgent %s for; skipped", entry.c_str());
    return;
  }
  std::string config;
  if (!platform::findFolder(platform::FolderDomain::User, platform::FolderKind::Preferences, user,
                            false, config)) {
    log->info("No configuration folder for user %d; LaunchAgent already enabled",
              static_cast<int>(user.uid));
    return;
  }
  const std::string override = config + "/autostart/" + file;
  struct stat st;
  if (lstat(override.c_str(), &st) != 0) return;  // nothing disables it
  if (!S_ISREG(st.st_mode) || st.st_uid != user.uid) {
    // A link or a file that is not the user's own is never followed nor removed.
    log->warn("", "Override %s is not a file of user %d; left alone", override.c_str(),
              static_cast<int>(user.uid));
    return;
  }
  int fd = open(override.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while (text.size() < 65536 && (n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, n);
  close(fd);
  if (!overrideDisables(text)) return;
  const char* rm = findTool("rm");
  if (!rm) return;
  pid_t pid = -1;
  int error = 0;
  platform::ChildUser as{true, user.uid, user.gid, user.home, user.name};
  platform::ChildStreams streams;
  streams.inputFromNull = true;
  streams.errorsToNull = true;
  // Removed by the user: a root process deletes nothing inside a home it does not own.
  if (!platform::spawnProcess(rm, {"-f", "--", override}, streams, as, pid, error)) {
    log->warn("", "Could not enable the LaunchAgent for user %d: %s", static_cast<int>(user.uid),
              std::strerror(error));
    return;
  }
  int status = 0;
  platform::waitForProcess(pid, status);
  log->info("LaunchAgent %s loaded for user %d", entry.c_str(), static_cast<int>(user.uid));
}

// ---------------------------------------------------------------------------------------------
// The relaunch with administrator rights.

namespace {

class PlatformElevator : public Elevator {
 public:
  int authorize() override { return 0; }

  bool execute(const std::string& executable, const std::vector<std::string>& args, pid_t& pid,
               int& error) override {
    viaPkexec = geteuid() != 0;
    if (!viaPkexec) return platform::spawnProcess(executable, args, pid, error);
    std::string pkexecPath = elevationToolPath();
    if (pkexecPath.empty()) {
      error = ENOENT;
      return false;
    }
    return platform::spawnProcess(pkexecPath, pkexecArguments(executable, args), pid, error);
  }

  int childResult(int exitStatus) override {
    if (viaPkexec && (exitStatus == 126 || exitStatus == 127)) return kAuthorizationCanceled;
    return exitStatus;
  }

 private:
  bool viaPkexec = false;
};

// What the elevated child needs of this process's environment.
constexpr const char* kHandedOver[] = {"TRELL_ROOT",  "LANG",     "LC_ALL",
                                       "LC_MESSAGES", "LANGUAGE", "DISPLAY"};

std::string ownExecutable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

}  // namespace

Elevator& platformElevator() {
  static PlatformElevator elevator;
  return elevator;
}

std::vector<std::string> pkexecArguments(const std::string& executable,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> list{executable};
  for (const char* name : kHandedOver) {
    const char* value = std::getenv(name);
    if (value) list.push_back(std::string(kElevatedEnvironmentFlag) + name + "=" + value);
  }
  list.insert(list.end(), args.begin(), args.end());
  return list;
}

int takeElevatedEnvironment(int argc, char** argv, bool elevated) {
  const size_t flagLength = std::strlen(kElevatedEnvironmentFlag);
  int first = 1;
  for (; first < argc && argv[first] &&
         std::strncmp(argv[first], kElevatedEnvironmentFlag, flagLength) == 0;
       ++first) {
    if (!elevated) continue;
    const std::string setting = argv[first] + flagLength;
    const size_t equals = setting.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = setting.substr(0, equals);
    for (const char* known : kHandedOver)
      if (name == known) setenv(known, setting.c_str() + equals + 1, 1);
  }
  if (first == 1) return argc;
  // Nothing after the start sees the handed-over settings as arguments of the run.
  int out = 1;
  for (int i = first; i < argc; ++i) argv[out++] = argv[i];
  argv[out] = nullptr;
  return out;
}

int relaunchElevated(int argc, const char** argv) {
  return relaunchElevated(argc, argv, RelaunchSeams{});
}

int relaunchElevated(int argc, const char** argv, const RelaunchSeams& seams) {
  trell::Logger* log = qarUtilsLogger();
  Elevator& elevator = seams.elevator ? *seams.elevator : platformElevator();
  QarSessionProxy* session = seams.session ? seams.session : WorkflowManager::session();
  WorkflowManager* workflow = seams.workflow;
  if (!workflow && ApplicationFacade::exists())
    workflow = ApplicationFacade::getInstance()->getWorkflowManager();
  EvsEventManager* events = EvsEventManager::getInstance();

  log->info("Launching Qar in elevated mode");
  int status = elevator.authorize();
  if (status == kAuthorizationCanceled) {
    if (events && session) events->sendAdminPrivilegesFailure(session);
    log->error("", "Authorization cancelled by user");
    return kAuthorizationCanceled;
  }
  if (status != 0) {
    log->error("", "Unable to copy authorization rights (%d)", status);
    return status;
  }

  std::vector<std::string> args;
  bool xmlGiven = false;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    const std::string arg = argv[i];
    log->info("argv %d %s", i, arg.c_str());
    static const std::string kUserGuid = "--userGuid=";
    static const std::string kAppXml = "--applicationXmlPath=";
    if (arg.compare(0, kUserGuid.size(), kUserGuid) == 0 && arg.size() > kUserGuid.size()) {
      if (session) session->userGuid = arg.substr(kUserGuid.size());
      log->info("Launching Qar in elevated mode userGuid %s", arg.c_str() + kUserGuid.size());
    }
    if (arg.compare(0, kAppXml.size(), kAppXml) == 0) {
      xmlGiven = true;
      if (arg.size() > kAppXml.size() && session && workflow) {
        session->applicationXmlPath = arg.substr(kAppXml.size());
        workflow->parseApplicationsXml(session->applicationXmlPath);
      }
    }
    if (arg.compare(0, 5, "-psn_") != 0) args.push_back(arg);
  }

  if (!xmlGiven) {
    std::string productInfo;
    bool found = seams.productInfoPath ? seams.productInfoPath(productInfo)
                                       : getProductInfoXmlPath(productInfo);
    if (!found) {
      // Without product information nothing can be installed: a failure, never a success
      // that would let the caller launch the desktop app.
      log->error("",
                 "Product info xml is not present in the installer. The installer is "
                 "corrupted.");
      return -1;
    }
    if (session) {
      session->productInfoXmlPath = productInfo;
      if (workflow) {
        workflow->loadProductInfo();
        if (workflow->downloadApplicationsXml())
          workflow->parseApplicationsXml(session->applicationXmlPath);
      }
      args.push_back("--applicationXmlPath=" + session->applicationXmlPath);
    }
  }

  if (events && session) events->sendAdminPrivilegesSuccess(session);
  const std::string executable =
      seams.executablePath.empty() ? ownExecutable() : seams.executablePath;
  pid_t child = -1;
  int error = 0;
  if (executable.empty() || !elevator.execute(executable, args, child, error)) {
    log->error("", "AuthorizationExecuteWithPrivileges failed with status: %d", error);
    return 24;
  }
  // Only our own child is waited for.
  int waitStatus = 0;
  pid_t r;
  do {
    r = waitpid(child, &waitStatus, 0);
  } while (r < 0 && errno == EINTR);
  if (r != child) {
    log->debug("wait failed with error: %d", errno);
    return 24;
  }
  if (WIFSIGNALED(waitStatus)) {
    // A child ended by a signal reported nothing: never a success.
    log->error("", "Elevated instance ended by signal %d", WTERMSIG(waitStatus));
    return 128 + WTERMSIG(waitStatus);
  }
  int result = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 24;
  log->debug("wait result: %d", result);
  result = elevator.childResult(result);
  if (result == kAuthorizationCanceled) {
    if (events && session) events->sendAdminPrivilegesFailure(session);
    log->error("", "Authorization cancelled by user");
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The launcher's semaphore.

std::string qarLauncherSemaphoreName() {
  const std::string& prefix = platform::rootPrefix();
  if (prefix.empty()) return "/F14F3523";
  // One name per root prefix, so tests and demos never meet the real installer's semaphore.
  uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : prefix) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char name[64];
  std::snprintf(name, sizeof name, "/F14F3523.%016" PRIx64, hash);
  return name;
}

namespace {

std::string semaphoreFile(const std::string& name) { return "/dev/shm/sem." + name.substr(1); }

// Who may wake the launcher: only a semaphore file owned by root or by the launcher itself,
// reached with no link followed.
bool trustedSemaphoreFile(const std::string& name, struct stat& st) {
  if (lstat(semaphoreFile(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_uid == 0 || st.st_uid == geteuid();
}

// The launcher's own semaphore for this run. Whatever sits under the name is removed first, so
// neither a post left by an earlier run nor a name another user made first can wake it; a new
// one is readable by its owner only (root, the poster, opens it anyway). A name that cannot be
// removed is used only when root or this user owns it, and any posts in it are drained.
sem_t* openLauncherSemaphore(const std::string& name, struct stat& st, trell::Logger* log) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (sem_unlink(name.c_str()) != 0 && errno != ENOENT) break;
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem != SEM_FAILED) {
      if (trustedSemaphoreFile(name, st)) return sem;
      sem_close(sem);
      errno = EPERM;
      return SEM_FAILED;
    }
    if (errno != EEXIST) return SEM_FAILED;
  }
  struct stat before {};
  if (!trustedSemaphoreFile(name, before)) {
    log->error("", "The launcher's semaphore %s belongs to another user; not waiting on it",
               name.c_str());
    errno = EPERM;
    return SEM_FAILED;
  }
  sem_t* sem = sem_open(name.c_str(), 0);
  if (sem == SEM_FAILED) return SEM_FAILED;
  // Only its owner or root can replace a file in the sticky /dev/shm: the same file still
  // there is the one just opened.
  if (!trustedSemaphoreFile(name, st) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
    sem_close(sem);
    errno = EPERM;
    return SEM_FAILED;
  }
  while (sem_trywait(sem) == 0) {
  }
  return sem;
}

long long steadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

timespec deadlineAfter(long long ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

int waitForTheEventFromQarToLaunchHxa() {
  return waitForTheEventFromQarToLaunchHxa(LauncherWaitSeams{});
}

int waitForTheEventFromQarToLaunchHxa(const LauncherWaitSeams& seams) {
  trell::Logger* log = qarUtilsLogger();
  const std::string name = seams.name.empty() ? qarLauncherSemaphoreName() : seams.name;
  struct stat own {};
  sem_t* sem = openLauncherSemaphore(name, own, log);
  if (sem == SEM_FAILED) {
    log->info("QarasHxaLAuncher: The operation could not be performed without blocking error %d",
              errno);
    return -1;
  }
  auto now = seams.nowMs ? seams.nowMs : steadyNowMs;
  const long long slice = seams.sliceMs > 0 ? seams.sliceMs : 1000;
  const long long start = now();
  // The update that posts may take any time: without a limit the wait lasts until the post.
  int rc;
  for (;;) {
    long long wait = slice;
    const long long elapsed = now() - start;
    if (seams.timeoutMs >= 0) {
      const long long left = seams.timeoutMs - elapsed;
      if (left <= 0) {
        rc = -1;
        errno = ETIMEDOUT;
        break;
      }
      wait = std::min(wait, left);
    }
    const timespec deadline = deadlineAfter(wait);
    rc = sem_timedwait(sem, &deadline);
    if (rc == 0) break;
    if (errno == EINTR)
      log->info("Interrupteed due to some internal signal");
    else if (errno != ETIMEDOUT)
      break;
  }
  int result = 0;
  if (rc != 0) {
    int error = errno;
    if (error == EINVAL || error == ETIMEDOUT) {
      log->info("waitForTheEventFromQarToLaunchHxa: Erro either timeout or invalid semaphore %d",
                error);
    } else if (error == EAGAIN) {
      log->info("The operation could not be performed without blocking error %d", EAGAIN);
    } else {
      log->info("The operation could not be performed . Semaphore failed with some error %d",
                error);
    }
    // One more short look: a post that raced with the time-out is still taken.
    const timespec brief = deadlineAfter(100);
    while (sem_timedwait(sem, &brief) != 0 && errno == EINTR) {
    }
    result = error == EAGAIN ? 0 : -1;
  }
  log->info("Clsoing the semaphore");
  sem_close(sem);
  // The poster may already have removed the name, and a later launcher may own it now.
  struct stat current {};
  if (lstat(semaphoreFile(name).c_str(), &current) == 0 && current.st_ino == own.st_ino &&
      current.st_dev == own.st_dev)
    sem_unlink(name.c_str());
  return result;
}

int signalQarAsHxaLauncher(const std::string& name) {
  const std::string semName = name.empty() ? qarLauncherSemaphoreName() : name;
  sem_t* sem = sem_open(semName.c_str(), O_CREAT, 0666, 0);
  if (sem == SEM_FAILED) return errno ? errno : EINVAL;
  int result = sem_post(sem) == 0 ? 0 : errno;
  sem_close(sem);
  // A post no launcher has opened must not wake the next run's launcher.
  if (result == 0) sem_unlink(semName.c_str());
  return result;
}
