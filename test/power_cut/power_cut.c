// A power cut for crash tests, preloaded (LD_PRELOAD) into a process that writes a store: it
// keeps, beside the files of one directory, what a disk would still hold if the power went off
// now, so that a test can kill the process at any moment and put the directory back to that.
//
// The model is the strict POSIX one: a file's bytes are on disk as they were at its last
// completed fsync or fdatasync (none: as they were when the process started, or empty for a
// file made since), and the directory's names are as they were at its last completed fsync
// (none: at the start). Writes, truncations, creations and renames after those are lost.
//
//   VECFUSE_POWER_CUT_DIR    the directory whose files are watched (absolute path)
//   VECFUSE_POWER_CUT_STATE  where the durable state is kept (a new empty directory outside
//                            the watched one, for each process): names ("<inode> <name>" lines, the durable directory),
//                            data/<inode> (each file's durable bytes), steps (one line per sync
//                            or rename of the watched files, as it starts)
//   VECFUSE_POWER_CUT_KILL_AT  optional n: the process kills itself (SIGKILL) as its n-th step
//                            starts, to interrupt a sequence of syncs and renames at each step
//
// The tests put the directory back from the state (test/js/crash_support.js, and
// test/native/log_crash_test.cc for the log alone).
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* watched;
static const char* state;
static long kill_at = -1;
static long steps;
static struct stat watched_stat;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char*, const char*);

static void fail(const char* what) {
  fprintf(stderr, "power_cut: %s: %s\n", what, strerror(errno));
  _exit(99);
}

// Copies the bytes of the open file from to the path to, through a temporary name, so that a
// kill during the copy leaves the previous copy.
static void copy_to(int from, const char* to) {
  char temporary[PATH_MAX];
  snprintf(temporary, sizeof temporary, "%s.tmp", to);
  int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) fail("open copy");
  char buffer[1 << 16];
  off_t at = 0;
  for (;;) {
    ssize_t got = pread(from, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("read");
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out, buffer + done, (size_t)(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fail("write copy");
      done += put;
    }
    at += got;
  }
  close(out);
  if (real_rename(temporary, to) != 0) fail("rename copy");
}

static void keep_file(int fd, ino_t inode) {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/data/%llu", state, (unsigned long long)inode);
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int readable = open(self, O_RDONLY | O_CLOEXEC);  // fd itself may be open for writing only
  if (readable < 0) fail("reopen");
  copy_to(readable, path);
  close(readable);
}

// The directory's regular files as "<inode> <name>" lines, through a temporary name.
static void keep_names(void) {
  char path[PATH_MAX], temporary[PATH_MAX];
  snprintf(path, sizeof path, "%s/names", state);
  snprintf(temporary, sizeof temporary, "%s/names.tmp", state);
  FILE* out = fopen(temporary, "we");
  if (!out) fail("open names");
  DIR* dir = opendir(watched);
  if (!dir) fail("opendir");
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    char file[PATH_MAX];
    snprintf(file, sizeof file, "%s/%s", watched, e->d_name);
    struct stat st;
    if (lstat(file, &st) == 0 && S_ISREG(st.st_mode)) fprintf(out, "%llu %s\n", (unsigned long long)st.st_ino, e->d_name);
  }
  closedir(dir);
  fclose(out);
  if (real_rename(temporary, path) != 0) fail("rename names");
}

static void step(const char* what, const char* name) {
  ++steps;
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/steps", state);
  FILE* out = fopen(path, "ae");
  if (out) {
    fprintf(out, "%ld %s %s\n", steps, what, name);
    fclose(out);
  }
  if (steps == kill_at) kill(getpid(), SIGKILL);
}

// Whether fd is the watched directory (1), a file in it (2, with its inode), or neither (0).
static int watched_kind(int fd, ino_t* inode) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return st.st_dev == watched_stat.st_dev && st.st_ino == watched_stat.st_ino ? 1 : 0;
  if (!S_ISREG(st.st_mode)) return 0;
  char self[64], target[PATH_MAX];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(self, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = 0;
  size_t w = strlen(watched);
  if (strncmp(target, watched, w) != 0 || target[w] != '/' || strchr(target + w + 1, '/')) return 0;
  *inode = st.st_ino;
  return 2;
}

static const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static int in_watched(const char* path) {
  char resolved[PATH_MAX];
  const char* slash = strrchr(path, '/');
  if (!slash) return 0;  // the tests name their files by absolute paths
  size_t n = (size_t)(slash - path);
  if (n >= sizeof resolved) return 0;
  memcpy(resolved, path, n);
  resolved[n] = 0;
  return strcmp(resolved, watched) == 0;
}

static int sync_with(int (*real)(int), const char* what, int fd) {
  ino_t inode = 0;
  int kind = watched ? watched_kind(fd, &inode) : 0;
  if (kind == 0) return real(fd);
  pthread_mutex_lock(&mutex);
  char name[32];
  snprintf(name, sizeof name, kind == 1 ? "directory" : "inode-%llu", (unsigned long long)inode);
  step(what, name);
  int result = real(fd);
  int error = errno;
  if (result == 0) {
    if (kind == 1) {
      keep_names();
    } else {
      keep_file(fd, inode);
    }
  }
  pthread_mutex_unlock(&mutex);
  errno = error;
  return result;
}

int fsync(int fd) { return sync_with(real_fsync, "fsync", fd); }
int fdatasync(int fd) { return sync_with(real_fdatasync, "fdatasync", fd); }

int rename(const char* from, const char* to) {
  if (watched && in_watched(to)) {
    pthread_mutex_lock(&mutex);
    step("rename", base_name(to));
    pthread_mutex_unlock(&mutex);
  }
  return real_rename(from, to);
}

__attribute__((constructor)) static void start(void) {
  real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  watched = getenv("VECFUSE_POWER_CUT_DIR");
  state = getenv("VECFUSE_POWER_CUT_STATE");
  if (!watched || !state) {
    watched = NULL;
    return;
  }
  const char* k = getenv("VECFUSE_POWER_CUT_KILL_AT");
  if (k) kill_at = atol(k);
  if (stat(watched, &watched_stat) != 0) fail("stat watched");
  // What is there at the start is on disk: the names, and every file's bytes.
  char data[PATH_MAX];
  snprintf(data, sizeof data, "%s/data", state);
  mkdir(data, 0755);
  DIR* dir = opendir(watched);
  if (!dir) fail("opendir");
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    char file[PATH_MAX];
    snprintf(file, sizeof file, "%s/%s", watched, e->d_name);
    struct stat st;
    if (lstat(file, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open start");
    keep_file(fd, st.st_ino);
    close(fd);
  }
  closedir(dir);
  keep_names();
}
