/* A stand-in install-manager library for tests and the demo.

   Its behaviour is driven by a "script" element inside the application XML it receives:

     <script record="FILE">
       <event kind="K" percent="P" status="S" subcode="C" retryable="0|1"/>   one callback
       <install app="EXE" autostart="ENTRY" core="FOLDER" version="V" step="MS"/>
                                                                              the real install
       <wait for="FILE"/>                                                     waits (up to 120 s)
                                                                              for FILE to exist
       <result status="S" text="T"/>                                          the return value
     </script>

   Each callback answered 2 (wait for the user) is asked again, every 10 ms, for up to 120 s.
   Every request field, callback and answer is appended to the record file. Loading appends a
   line to "<TRELL_ROOT>/tmp/jex-standin-loads.txt".

   The install reports its progress in steps of 10 ending at 99, as an install manager leaves
   100 to its caller, MS milliseconds apart (0 when not given): at 100 the install takes about a
   second, so a window shows its percent moving. It writes EXE (a shell script recording its uid and
   arguments in EXE.runs), an autostart entry at ENTRY, copies this library and its ".p7s" into
   FOLDER as "TovinJex.dylib" and writes FOLDER/jex.db, from which jex_getInstalledPackagesInfo
   answers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "app/jex_api.h"

/* Keeps the jex_ functions visible to dlsym even when the library is built with hidden visibility
   by default. */
#define EXPORT __attribute__((visibility("default")))

/* JEX_VERSION has to be a string literal, since it is joined to its neighbours at compile time.
   Nothing in the code reads the array below, so it needs `used` to stay in the binary. */
#define PLIST_TEXT                                                                        \
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"               \
  "<key>CFBundleIdentifier</key><string>com.tovin.jex</string><key>CFBundleVersion</key>" \
  "<string>" JEX_VERSION "</string></dict></plist>"
/* Exactly the text, without a terminating zero. */
__attribute__((section("__info_plist"), used)) static const char plist[sizeof(PLIST_TEXT) - 1] =
    PLIST_TEXT;

/* Heap text owned by the library: set by a run that has something to tell, freed when the next run
   starts or the library unloads. Callers get a copy of it. No lock guards it, so runs and status
   queries must not overlap. */
static char* lastStatusText;

/* Without TRELL_ROOT in the environment the path is used as given. */
static void rootPath(char* out, size_t size, const char* path) {
  const char* root = getenv("TRELL_ROOT");
  snprintf(out, size, "%s%s", root ? root : "", path);
}

/* Runs when the library is loaded, before any of its functions is called. Appending keeps one line
   per load, with version and process id, so repeated loads can be counted. If the file cannot be
   opened the load still succeeds, without a line. */
__attribute__((constructor)) static void markLoaded(void) {
  char path[4096];
  rootPath(path, sizeof path, "/tmp/jex-standin-loads.txt");
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s %d\n", JEX_VERSION, (int)getpid());
  fclose(f);
}

/* Runs when the library is unloaded or the process exits. */
__attribute__((destructor)) static void releaseText(void) {
  free(lastStatusText);
  lastStatusText = NULL;
}

/* The value of attribute `name` in the element text starting at `element`, up to its '>'. */
static int attribute(const char* element, const char* name, char* out, size_t size) {
  const char* end = strchr(element, '>');
  size_t len = strlen(name);
  const char* p = element;
  /* Emptied first, so callers that ignore the return value find "" for a missing attribute. */
  out[0] = 0;
  while (end && (p = strstr(p, name)) != NULL && p < end) {
    /* A match counts only at the start of a word and directly before an equals sign and a quote.
       This keeps a name from matching inside a longer one or in the plain text of a value. */
    if ((p == element || p[-1] == ' ') && p[len] == '=' &&
        (p[len + 1] == '"' || p[len + 1] == '\'')) {
      char quote = p[len + 1];
      const char* v = p + len + 2;
      const char* q = strchr(v, quote);
      /* The element is taken to end at its first '>', so a value that contains one counts as
         missing. */
      if (!q || q > end) return 0;
      /* A longer value is cut to size - 1 characters, leaving room for the terminating zero.
         Entities such as &amp; are copied as they stand. */
      size_t n = (size_t)(q - v) < size - 1 ? (size_t)(q - v) : size - 1;
      memcpy(out, v, n);
      out[n] = 0;
      return 1;
    }
    /* Moves past the false match; otherwise strstr would find it again forever. */
    p += len;
  }
  return 0;
}

/* The fallback covers only a missing attribute. One that is present but not a number gives 0, as
   atoi does. */
__attribute__((unused)) static int intAttribute(const char* element, const char* name,
                                                int fallback) {
  char value[64];
  return attribute(element, name, value, sizeof value) ? atoi(value) : fallback;
}

/* An empty file name turns recording off. The file is opened and closed for every line, so each
   line is flushed before the workflow goes on and a test can read it while the run is still
   waiting. */
static void record(const char* file, const char* format, ...) {
  if (!file[0]) return;
  FILE* f = fopen(file, "a");
  if (!f) return;
  va_list args;
  va_start(args, format);
  vfprintf(f, format, args);
  va_end(args);
  fputc('\n', f);
  fclose(f);
}

/* Creates every folder above the last component, not the last component itself: for "/a/b/c" it
   makes "/a" and then "/a/b". It starts at the second character so that a leading slash does not
   yield an empty path. Folders that already exist are fine. */
static int makeParents(const char* path) {
  char copy[4096];
  snprintf(copy, sizeof copy, "%s", path);
  for (char* p = copy + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = 0;
    if (mkdir(copy, 0755) != 0 && errno != EEXIST) return 0;
    *p = '/';
  }
  return 1;
}

/* Both answer 0 or the errno of the step that failed: a write the volume refused is an install
 * that failed, never one reported as done. */
static int writeText(const char* path, const char* text, mode_t mode) {
  if (!makeParents(path)) return errno ? errno : EIO;
  FILE* f = fopen(path, "w");
  if (!f) return errno;
  /* Small texts usually stay in the buffer until fclose, so a full volume may show up only there.
     The first error is kept. */
  int error = fputs(text, f) < 0 ? errno : 0;
  if (fclose(f) != 0 && !error) error = errno;
  /* fopen creates files without the execute bit and subject to the umask, so the mode is set
     explicitly; the app script needs 0755 to run. */
  if (!error && chmod(path, mode) != 0) error = errno;
  return error;
}

static int copyFile(const char* from, const char* to) {
  FILE* in = fopen(from, "rb");
  /* A missing source comes back as ENOENT, which install() relies on to tell an absent signature
     from a real failure. */
  if (!in) return errno;
  if (!makeParents(to)) {
    int error = errno ? errno : EIO;
    fclose(in);
    return error;
  }
  FILE* out = fopen(to, "wb");
  if (!out) {
    /* Saved before fclose, which may change errno. */
    int error = errno;
    fclose(in);
    return error;
  }
  char buffer[65536];
  size_t n;
  int error = 0;
  while (!error && (n = fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (fwrite(buffer, 1, n, out) != n) error = errno ? errno : EIO;
  }
  /* fread returns 0 at the end of the file and on an error alike; only ferror tells them apart. */
  if (!error && ferror(in)) error = EIO;
  fclose(in);
  if (fclose(out) != 0 && !error) error = errno;
  return error;
}

/* Passes the address of one of this library's own functions to dladdr, which names the file it was
   loaded from. The result is empty when the lookup fails. */
static void selfPath(char* out, size_t size) {
  Dl_info info;
  out[0] = 0;
  if (dladdr((void*)&markLoaded, &info) && info.dli_fname)
    snprintf(out, size, "%s", info.dli_fname);
}

/* Returns 0 or an errno, stopping at the first step that fails; files written before that stay in
   place. Its only caller is jex_startWorkflow, so it is unused when JEX_OMIT_startWorkflow is
   defined. */
__attribute__((unused)) static int install(const char* element, const char* recordFile,
                                           JexStatusCallback callback) {
  char app[4096], entry[4096], core[4096], version[64], path[4200], self[4096];
  attribute(element, "app", app, sizeof app);
  attribute(element, "autostart", entry, sizeof entry);
  attribute(element, "core", core, sizeof core);
  if (!attribute(element, "version", version, sizeof version))
    snprintf(version, sizeof version, "1.0");
  const int stepMs = intAttribute(element, "step", 0);
  /* Split because tv_nsec must stay below one second: 1500 ms become 1 s and 500000000 ns. */
  const struct timespec pause = {stepMs / 1000, (long)(stepMs % 1000) * 1000 * 1000};
  JexStatusRecord progress;
  memset(&progress, 0, sizeof progress);
  /* One kind 5 record goes out first, with percent 0; the kind 4 records after it carry the
     percent. The answers to all of these are dropped, so a 4 does not cancel here as it does for
     an event. */
  progress.kind = 5;
  if (callback) callback(&progress);
  progress.kind = 4;
/* Nothing follows 99, so there is no pause after it. A full install at 100 ms pauses nine times,
   about 900 ms; without a core folder steps 60 to 80 are left out and six pauses remain. */
#define STEP(value)                                          \
  do {                                                       \
    progress.percent = (value);                              \
    if (callback) callback(&progress);                       \
    if (stepMs > 0 && (value) < 99) nanosleep(&pause, NULL); \
  } while (0)
  int error = 0;
  STEP(10);
  if (app[0]) {
    char script[8192];
    /* The doubled %% reaches the script as a single %, for the shell's printf. Each run appends
       the uid, one argument per line and a closing "--", so several runs can be told apart in the
       .runs file. */
    snprintf(script, sizeof script,
             "#!/bin/sh\n{ id -u; for a in \"$@\"; do printf '%%s\\n' \"$a\"; done; echo --; } >> "
             "\"$0.runs\"\n");
    if ((error = writeText(app, script, 0755)) != 0) return error;
  }
  STEP(20);
  STEP(30);
  if (entry[0]) {
    char text[8192];
    snprintf(text, sizeof text, "[Desktop Entry]\nType=Application\nName=Nimbrel\nExec=%s\n", app);
    if ((error = writeText(entry, text, 0644)) != 0) return error;
  }
  STEP(40);
  STEP(50);
  if (core[0]) {
    /* The installed library is a copy of the very file that is running, so it answers from the
       jex.db written beside it. */
    selfPath(self, sizeof self);
    snprintf(path, sizeof path, "%s/TovinJex.dylib", core);
    if (!self[0]) return ENOENT;
    if ((error = copyFile(self, path)) != 0) return error;
    STEP(60);
    STEP(70);
    char signature[4200], target[4300];
    snprintf(signature, sizeof signature, "%s.p7s", self);
    snprintf(target, sizeof target, "%s.p7s", path);
    /* An unsigned stand-in has no signature to copy; any other failure is the install's. */
    if ((error = copyFile(signature, target)) != 0 && error != ENOENT) return error;
    STEP(80);
    snprintf(path, sizeof path, "%s/jex.db", core);
    char db[8192];
    /* Name, package id, target and version, in the order jex_getInstalledPackagesInfo splits them.
       With an empty app the middle field is empty, strtok_r skips it, only three fields remain and
       the reader drops the line. */
    snprintf(db, sizeof db, "Qds|com.tovin.qds|%s|%s\n", app, version);
    if ((error = writeText(path, db, 0644)) != 0) return error;
  }
  STEP(90);
  STEP(99);
#undef STEP
  /* Reached only when every step worked, so this line in the record means a complete install. */
  record(recordFile, "installed app=%s version=%s", app, version);
  return 0;
}

#ifndef JEX_OMIT_startWorkflow
/* Walks the script's elements in document order and carries out each one before looking at the
   next. A cancelled event or a failed install ends the run at once, so a later result element no
   longer counts. */
EXPORT int jex_startWorkflow(JexWorkflowRequest* request, JexWorkflowResult* result) {
  if (!request) return 201;
  const char* xml = request->applicationXml ? request->applicationXml : "";
  const char* script = strstr(xml, "<script");
  char recordFile[4096] = "";
  if (script) attribute(script, "record", recordFile, sizeof recordFile);
  /* Null pointers are written as "(null)", and the two result words as the caller left them, or -1
     without a result. A test can check from this what was passed in. */
  record(recordFile, "start mode=%d user=%s password=%s xml=%zu result=%d,%d", request->installMode,
         request->proxyUserName ? request->proxyUserName : "(null)",
         request->proxyPassword ? request->proxyPassword : "(null)", strlen(xml),
         result ? result->word0 : -1, result ? result->word1 : -1);
  if (strstr(xml, "<manifestUrl>")) record(recordFile, "manifestUrl present");
  /* Stands until a result element replaces it, so a script without one returns 201, and so does a
     request without a script. */
  int status = 201;
  /* Dropped before any return below, so the status text never comes from an earlier run. */
  free(lastStatusText);
  lastStatusText = NULL;
  if (!script) return status;
  const char* end = strstr(script, "</script>");
  /* Starts at the '>' of the script tag and then hops from one '<' to the next. Closing tags and
     unknown elements match no branch and are skipped. Without "</script>" the walk runs to the end
     of the XML. */
  for (const char* p = strchr(script, '>'); p && (!end || p < end); p = strchr(p + 1, '<')) {
    if (strncmp(p, "<event", 6) == 0) {
      JexStatusRecord r;
      /* Zeroed so that the proxy fields start as null; values recorded below were therefore set
         during the callback. */
      memset(&r, 0, sizeof r);
      r.kind = intAttribute(p, "kind", 0);
      r.percent = (float)intAttribute(p, "percent", 0);
      r.status = intAttribute(p, "status", 0);
      r.subCode = intAttribute(p, "subcode", 0);
      r.retryable = (unsigned char)intAttribute(p, "retryable", 0);
      int answer = -1;
      /* 12000 tries with 10 ms between them make the 120 seconds. If the answer is still 2 after
         that, it is recorded and the walk goes on. Without a callback the answer is -1 and nothing
         is repeated. */
      for (int tries = 0; tries < 12000; ++tries) {
        answer = request->statusCallback ? request->statusCallback(&r) : -1;
        if (answer != 2) break;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
      }
      record(recordFile, "event kind=%d status=%d answer=%d user=%s password=%s", r.kind, r.status,
             answer, r.proxyUserName ? r.proxyUserName : "(null)",
             r.proxyPassword ? r.proxyPassword : "(null)");
      if (answer == 4) {
        record(recordFile, "cancelled");
        return 215;
      }
    } else if (strncmp(p, "<install", 8) == 0) {
      const int error = install(p, recordFile, request->statusCallback);
      if (error != 0) {
        char text[512];
        snprintf(text, sizeof text, "stand-in install failed: %s", strerror(error));
        record(recordFile, "install failed: %s", strerror(error));
        lastStatusText = strdup(text);
        /* A full volume or an exhausted quota has its own code, 208; every other failure is 201. */
        return error == ENOSPC || error == EDQUOT ? 208 : 201;
      }
    } else if (strncmp(p, "<wait", 5) == 0) {
      char file[4096];
      struct stat st;
      attribute(p, "for", file, sizeof file);
      record(recordFile, "waiting for %s", file);
      /* An empty "for" does not wait at all. The line "waited" is recorded after a timeout too, so
         it does not prove that the file appeared. */
      for (int tries = 0; tries < 12000 && file[0] && stat(file, &st) != 0; ++tries) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
      }
      record(recordFile, "waited");
    } else if (strncmp(p, "<result", 7) == 0) {
      char text[1024];
      /* A result element without a status means 0, unlike a script without a result element. */
      status = intAttribute(p, "status", 0);
      if (attribute(p, "text", text, sizeof text)) lastStatusText = strdup(text);
    }
  }
  record(recordFile, "end status=%d", status);
  return status;
}
#endif

#ifndef JEX_OMIT_getInstallStatus
/* Hands out a copy that belongs to the caller and is released with jex_freeString. The pointer
   becomes null when the last run left no text. */
EXPORT void jex_getInstallStatus(char** text) {
  if (!text) return;
  *text = lastStatusText ? strdup(lastStatusText) : NULL;
}
#endif

#ifndef JEX_OMIT_freeString
/* Clears the caller's pointer as well, so a second call on it does nothing. */
EXPORT void jex_freeString(char** text) {
  if (!text) return;
  free(*text);
  *text = NULL;
}
#endif

/* What a JexLibraryRef points to. It holds its own copy of the folder, so the caller's string need
   not outlive the call that made it. */
typedef struct StandinRef {
  char base[4096];
} StandinRef;

#ifndef JEX_OMIT_createLibraryRef
/* Returns 1 for a null argument or when memory runs out, and leaves *ref untouched then. A
   reference it does return is released with jex_freeLiraryRef. */
EXPORT int jex_createLibraryRef(JexLibraryRef* ref, const char* baseFolder) {
  if (!ref || !baseFolder) return 1;
  StandinRef* r = calloc(1, sizeof *r);
  if (!r) return 1;
  snprintf(r->base, sizeof r->base, "%s", baseFolder);
  *ref = r;
  return 0;
}
#endif

#ifndef JEX_OMIT_freeLiraryRef
EXPORT void jex_freeLiraryRef(JexLibraryRef ref) { free(ref); }
#endif

#ifndef JEX_OMIT_getInstalledPackagesInfo
/* The packages of jex.db in the install folder below the reference's base folder ("Core", or
   "core"), or beside this library without a reference. */
EXPORT int jex_getInstalledPackagesInfo(JexLibraryRef ref, char** xml) {
  if (!xml) return 1;
#ifdef JEX_NULL_PACKAGES
  *xml = NULL;
  (void)ref;
  /* Success with a null text, so in this build a caller has to check the pointer and not only the
     return value. */
  return 0;
#endif
  char db[4200];
  if (ref) {
    const StandinRef* r = (const StandinRef*)ref;
    snprintf(db, sizeof db, "%s/Core/jex.db", r->base);
    /* The lower-case folder is tried only when the first file cannot be read. */
    if (access(db, R_OK) != 0) snprintf(db, sizeof db, "%s/core/jex.db", r->base);
  } else {
    char self[4096];
    selfPath(self, sizeof self);
    char* slash = strrchr(self, '/');
    if (slash) *slash = 0;
    snprintf(db, sizeof db, "%s/jex.db", self);
  }
  size_t cap = 256, len = 0;
  char* out = malloc(cap);
  if (!out) return 1;
  len = (size_t)snprintf(out, cap,
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package_installation_info>");
  FILE* f = fopen(db, "r");
  char line[8192];
  /* If jex.db cannot be opened the loop is skipped, and the answer is a valid, empty list with
     return value 0. */
  while (f && fgets(line, sizeof line, f)) {
    char* fields[4] = {0};
    char* save = NULL;
    line[strcspn(line, "\n")] = 0;
    fields[0] = strtok_r(line, "|", &save);
    for (int i = 1; i < 4; ++i) fields[i] = fields[i - 1] ? strtok_r(NULL, "|", &save) : NULL;
    /* Lines with fewer than four fields are left out. */
    if (!fields[3]) continue;
    char element[9000];
    /* A line holds at most 8191 characters and the tags add about 150, so 9000 always suffices.
       This matters because n is used below as the number of bytes to copy from `element`. */
    int n = snprintf(element, sizeof element,
                     "<installed_package_element><packageid>%s</packageid><name>%s</name>"
                     "<target_location>%s</target_location><version>%s</version>"
                     "</installed_package_element>",
                     fields[1], fields[0], fields[2], fields[3]);
    if (n < 0) continue;
    /* The 64 spare bytes hold the closing tag and the terminating zero. With 66 bytes of opening
       text and an element of 150, 66 + 150 + 64 = 280 exceeds 256, so the buffer doubles to 512. */
    while (len + (size_t)n + 64 > cap) {
      cap *= 2;
      /* Kept in a separate pointer because a failed realloc leaves the old block allocated, and it
         still has to be freed. */
      char* grown = realloc(out, cap);
      if (!grown) {
        free(out);
        fclose(f);
        return 1;
      }
      out = grown;
    }
    memcpy(out + len, element, (size_t)n + 1);
    len += (size_t)n;
  }
  if (f) fclose(f);
  if (len + 64 > cap) {
    char* grown = realloc(out, len + 64);
    if (!grown) {
      free(out);
      return 1;
    }
    out = grown;
  }
  strcpy(out + len, "</package_installation_info>\n");
  *xml = out;
  return 0;
}
#endif
