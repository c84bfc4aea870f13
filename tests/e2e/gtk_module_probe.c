/* A GTK module that records who loaded it: one line "loaded by pid P uid U euid E" appended to
 * "<this file>.loads" when any process maps it. The display's settings manager names it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static void recordLoader(void) __attribute__((constructor));

static void recordLoader(void) {
  Dl_info self;
  if (!dladdr((void*)recordLoader, &self) || !self.dli_fname) return;
  char path[4096];
  snprintf(path, sizeof path, "%s.loads", self.dli_fname);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  char line[128];
  int n = snprintf(line, sizeof line, "loaded by pid %d uid %d euid %d\n", (int)getpid(),
                   (int)getuid(), (int)geteuid());
  if (n > 0 && write(fd, line, (size_t)n) < 0) {
  }
  close(fd);
}

void gtk_module_init(int* argc, char*** argv) {
  (void)argc;
  (void)argv;
}
