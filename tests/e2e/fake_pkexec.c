/* Stands in for pkexec in the end-to-end tests: installed setuid root inside a test's root
   prefix, it runs only the program named in "<own path>.allowed", named first as pkexec's prompt
   names it, as root, with PKEXEC_UID set to the caller and nothing else of the caller's
   environment. Anything else exits 127, as a refused pkexec does. */
#define _GNU_SOURCE
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char self[PATH_MAX], allowedFile[PATH_MAX + 16], allowed[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0 || argc < 2) return 127;
  self[n] = 0;
  snprintf(allowedFile, sizeof allowedFile, "%s.allowed", self);
  struct stat st;
  FILE* f = fopen(allowedFile, "re");
  if (!f || fstat(fileno(f), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022)) return 127;
  if (!fgets(allowed, sizeof allowed, f)) return 127;
  fclose(f);
  allowed[strcspn(allowed, "\n")] = 0;
  if (strcmp(argv[1], allowed) != 0) return 127;
  char uid[32];
  snprintf(uid, sizeof uid, "PKEXEC_UID=%d", (int)getuid());
  char* env[] = {uid, "PATH=/usr/sbin:/usr/bin:/sbin:/bin", NULL};
  if (setgid(0) != 0 || setuid(0) != 0) return 127;
  execve(argv[1], argv + 1, env);
  return 127;
}
