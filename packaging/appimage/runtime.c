// The AppImage runtime: the ELF program at the front of a type 2 AppImage.
// The SquashFS image of the AppDir follows it in the same file, starting
// where the ELF file ends (its section header table is its last part). The
// runtime mounts that image read-only over FUSE and runs its AppRun, or, where
// FUSE cannot be used, unpacks it into a private folder first. Linked
// statically so that it runs on any x86_64 Linux, whatever its libc or FUSE.
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define FUSE_USE_VERSION 32
#include <squashfuse/ll.h>

// Where an update tool would look for how to update this file; the section is
// found by name, and its size is what such tools expect.
__attribute__((section(".upd_info"), used)) static char update_information[1024];

static const char* me = "appimage";

static void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s: ", me);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(1);
}

// The ELF file's own size, which is where the image starts.
static off_t elf_size(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open %s: %s", path, strerror(errno));
  Elf64_Ehdr h;
  ssize_t n = pread(fd, &h, sizeof h, 0);
  struct stat st;
  int stat_ok = fstat(fd, &st) == 0;
  close(fd);
  if (n != (ssize_t)sizeof h || memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64)
    fail("%s is not a 64-bit ELF file", path);
  off_t size = (off_t)h.e_shoff + (off_t)h.e_shentsize * h.e_shnum;
  if (!stat_ok || size <= 0 || size >= st.st_size) fail("%s holds no image after its runtime", path);
  return size;
}

// ------------------------------------------------------------------ extract

struct extract {
  sqfs fs;
  const char* pattern;  // NULL: everything
  // Folders are made writable while they are filled and given their own
  // mode at the end, so that a read-only folder in the image can be filled.
  struct dir_mode {
    char* path;
    mode_t mode;
    struct timespec mtime;
  } * dirs;
  size_t ndirs, capdirs;
};

static void make_parents(const char* path) {
  char buf[PATH_MAX];
  snprintf(buf, sizeof buf, "%s", path);
  for (char* p = buf + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = 0;
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) fail("cannot create %s: %s", buf, strerror(errno));
    *p = '/';
  }
}

static void extract_one(struct extract* x, const char* to, sqfs_inode* inode) {
  mode_t type = sqfs_mode(inode->base.inode_type);
  mode_t perms = inode->base.mode & 07777;
  struct timespec times[2] = {{0, UTIME_OMIT}, {inode->base.mtime, 0}};
  make_parents(to);
  if (S_ISDIR(type)) {
    if (mkdir(to, 0700) != 0 && errno != EEXIST) fail("cannot create %s: %s", to, strerror(errno));
    chmod(to, 0700 | perms);
    if (x->ndirs == x->capdirs) {
      x->capdirs = x->capdirs ? 2 * x->capdirs : 64;
      x->dirs = realloc(x->dirs, x->capdirs * sizeof *x->dirs);
      if (!x->dirs) fail("out of memory");
    }
    x->dirs[x->ndirs++] = (struct dir_mode){strdup(to), perms, times[1]};
    return;
  }
  unlink(to);  // an earlier extraction's file may be read-only or a link
  if (S_ISLNK(type)) {
    size_t size = inode->xtra.symlink_size + 1;
    char* target = malloc(size);
    if (!target || sqfs_readlink(&x->fs, inode, target, &size) != SQFS_OK) fail("cannot read the link %s", to);
    if (symlink(target, to) != 0) fail("cannot create %s: %s", to, strerror(errno));
    free(target);
    utimensat(AT_FDCWD, to, times, AT_SYMLINK_NOFOLLOW);
    return;
  }
  if (!S_ISREG(type)) return;  // an AppDir has no devices, pipes or sockets
  int fd = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create %s: %s", to, strerror(errno));
  static char buf[1 << 17];
  for (uint64_t off = 0; off < inode->xtra.reg.file_size;) {
    sqfs_off_t n = sizeof buf;
    if (inode->xtra.reg.file_size - off < (uint64_t)n) n = (sqfs_off_t)(inode->xtra.reg.file_size - off);
    if (sqfs_read_range(&x->fs, inode, (sqfs_off_t)off, &n, buf) != SQFS_OK || n <= 0)
      fail("cannot read %s from the image", to);
    for (sqfs_off_t done = 0; done < n;) {
      ssize_t w = write(fd, buf + done, (size_t)(n - done));
      if (w < 0) fail("cannot write %s: %s", to, strerror(errno));
      done += w;
    }
    off += (uint64_t)n;
  }
  if (fchmod(fd, perms) != 0 || close(fd) != 0) fail("cannot write %s: %s", to, strerror(errno));
  utimensat(AT_FDCWD, to, times, 0);
}

// Unpacks the image (or the entries matching `pattern`) into `dest`.
static void extract(const char* self, off_t offset, const char* dest, const char* pattern, int verbose) {
  struct extract x = {.pattern = pattern};
  sqfs_fd_t fd;
  if (sqfs_fd_open(self, &fd, false) != SQFS_OK) fail("cannot open %s", self);
  if (sqfs_init(&x.fs, fd, (size_t)offset) != SQFS_OK) fail("%s holds no readable image at %lld", self, (long long)offset);
  if (mkdir(dest, 0755) != 0 && errno != EEXIST) fail("cannot create %s: %s", dest, strerror(errno));
  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, &x.fs, sqfs_inode_root(&x.fs)) != SQFS_OK) fail("cannot read the image's root");
  sqfs_err e = SQFS_OK;
  while (sqfs_traverse_next(&trv, &e)) {
    if (trv.dir_end) continue;
    if (pattern && fnmatch(pattern, trv.path, 0) != 0) continue;
    sqfs_inode inode;
    if (sqfs_inode_get(&x.fs, &inode, trv.entry.inode) != SQFS_OK) fail("cannot read %s from the image", trv.path);
    char to[PATH_MAX];
    if (snprintf(to, sizeof to, "%s/%s", dest, trv.path) >= (int)sizeof to) fail("path too long: %s", trv.path);
    if (verbose) puts(to);
    extract_one(&x, to, &inode);
  }
  if (e != SQFS_OK) fail("cannot read the image");
  sqfs_traverse_close(&trv);
  // Innermost first, so that no folder is made read-only before it is full.
  for (size_t i = x.ndirs; i-- > 0;) {
    chmod(x.dirs[i].path, x.dirs[i].mode);
    struct timespec times[2] = {{0, UTIME_OMIT}, x.dirs[i].mtime};
    utimensat(AT_FDCWD, x.dirs[i].path, times, 0);
    free(x.dirs[i].path);
  }
  free(x.dirs);
  sqfs_destroy(&x.fs);
  sqfs_fd_close(fd);
}

static int make_writable(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)ftw;
  if (flag == FTW_D) chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st, (void)flag, (void)ftw;
  return remove(path) == 0 ? 0 : -1;
}

static void remove_tree(const char* path) {
  // Read-only folders must be opened up before what is in them can go.
  nftw(path, make_writable, 16, FTW_PHYS);
  if (nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
    fprintf(stderr, "%s: could not remove all of %s\n", me, path);
}

// ------------------------------------------------------------------- run

static volatile pid_t child = 0;

static void forward(int sig) {
  if (child > 0) kill(child, sig);
}

// Runs AppRun of `appdir` with the arguments and waits for it; its status is
// the runtime's.
static int run_apprun(const char* appdir, const char* self, const char* argv0, int argc, char** argv) {
  char owd[PATH_MAX];
  if (!getcwd(owd, sizeof owd)) owd[0] = 0;
  char apprun[PATH_MAX];
  snprintf(apprun, sizeof apprun, "%s/AppRun", appdir);

  struct sigaction sa = {.sa_handler = forward};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
  for (size_t i = 0; i < sizeof sigs / sizeof *sigs; ++i) sigaction(sigs[i], &sa, NULL);

  pid_t pid = fork();
  if (pid < 0) fail("cannot start %s: %s", apprun, strerror(errno));
  if (pid == 0) {
    setenv("APPIMAGE", self, 1);
    setenv("APPDIR", appdir, 1);
    setenv("ARGV0", argv0, 1);
    setenv("OWD", owd, 1);
    char** args = calloc((size_t)argc + 2, sizeof *args);
    if (!args) _exit(127);
    args[0] = apprun;
    for (int i = 0; i < argc; ++i) args[i + 1] = argv[i];
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv(apprun, args);
    fprintf(stderr, "%s: cannot run %s: %s\n", me, apprun, strerror(errno));
    _exit(127);
  }
  child = pid;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail("waiting for %s: %s", apprun, strerror(errno));
  child = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

static const char* temp_root(void) {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

static int extract_and_run(const char* self, off_t offset, const char* argv0, int argc, char** argv) {
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s/appimage_extracted_XXXXXX", temp_root());
  if (!mkdtemp(dir)) fail("cannot create a folder in %s: %s", temp_root(), strerror(errno));
  extract(self, offset, dir, NULL, 0);
  int status = run_apprun(dir, self, argv0, argc, argv);
  remove_tree(dir);
  return status;
}

static void* serve(void* session) {
  fuse_session_loop(session);
  return NULL;
}

static struct fuse_lowlevel_ops ops = {
    .lookup = sqfs_ll_op_lookup,
    .forget = sqfs_ll_op_forget,
    .getattr = sqfs_ll_op_getattr,
    .readlink = sqfs_ll_op_readlink,
    .open = sqfs_ll_op_open,
    .read = sqfs_ll_op_read,
    .release = sqfs_ll_op_release,
    .opendir = sqfs_ll_op_opendir,
    .readdir = sqfs_ll_op_readdir,
    .releasedir = sqfs_ll_op_releasedir,
    .statfs = stfs_ll_op_statfs,
    .getxattr = sqfs_ll_op_getxattr,
    .listxattr = sqfs_ll_op_listxattr,
    .create = sqfs_ll_op_create,
};

static int mount_and_run(const char* self, off_t offset, const char* argv0, int argc, char** argv) {
  char mountpoint[PATH_MAX];
  snprintf(mountpoint, sizeof mountpoint, "%s/.mount_XXXXXX", temp_root());
  if (!mkdtemp(mountpoint)) fail("cannot create a folder in %s: %s", temp_root(), strerror(errno));
  sqfs_ll* ll = sqfs_ll_open(self, (size_t)offset);
  if (!ll) {
    rmdir(mountpoint);
    fail("%s holds no readable image at %lld", self, (long long)offset);
  }
  // The program must not hold the image open: an update renames a new file
  // over this one while it runs.
  fcntl(ll->fs.fd, F_SETFD, FD_CLOEXEC);

  char* fuse_argv[] = {(char*)me, "-o", "ro,nodev,nosuid,subtype=appimage", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  // libfuse reports its own reason on stderr first.
  struct fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, ll);
  if (!se || fuse_session_mount(se, mountpoint) != 0) {
    if (se) fuse_session_destroy(se);
    rmdir(mountpoint);
    fprintf(stderr,
            "%s: cannot mount the AppImage with FUSE. Run it with --appimage-extract-and-run (or with "
            "APPIMAGE_EXTRACT_AND_RUN=1 in the environment) to unpack it into a temporary folder and run it "
            "from there, or unpack it for good with --appimage-extract.\n",
            me);
    return 127;
  }
  pthread_t loop;
  if (pthread_create(&loop, NULL, serve, se) != 0) fail("cannot start the FUSE loop");
  int status = run_apprun(mountpoint, self, argv0, argc, argv);
  fuse_session_exit(se);
  fuse_session_unmount(se);
  pthread_join(loop, NULL);
  fuse_session_destroy(se);
  sqfs_ll_destroy(ll);
  free(ll);
  rmdir(mountpoint);
  return status;
}

// --------------------------------------------------------- from memory

// A desktop key binding that names the AppImage runs "… --dictate start" at
// every press and "… --dictate stop" at every release. AppRun (the kalvora
// command) answers those over the session bus and needs no other file of the
// image, so it is read out of the image into memory and run from there: no
// FUSE mount, no fusermount3, no folder per key press. What the command does
// not answer itself it hands back by starting this file again with
// APPIMAGE_MOUNT=1, and the image is then mounted as for any other start.
static int asks_for_dictation(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--dictate") == 0 || strncmp(argv[i], "--dictate=", 10) == 0) return 1;
  return 0;
}

// The inode of AppRun, following a link to a relative path in the image (as
// AppRun is: usr/bin/kalvora); 0 if it is not a regular file reached so.
static int find_apprun(sqfs* fs, sqfs_inode* inode) {
  bool found = false;
  if (sqfs_inode_get(fs, inode, sqfs_inode_root(fs)) != SQFS_OK) return 0;
  if (sqfs_lookup_path(fs, inode, "AppRun", &found) != SQFS_OK || !found) return 0;
  if (S_ISLNK(sqfs_mode(inode->base.inode_type))) {
    char target[PATH_MAX];
    size_t size = sizeof target;
    if (sqfs_readlink(fs, inode, target, &size) != SQFS_OK || target[0] == '/' || strstr(target, ".."))
      return 0;
    if (sqfs_inode_get(fs, inode, sqfs_inode_root(fs)) != SQFS_OK) return 0;
    if (sqfs_lookup_path(fs, inode, target, &found) != SQFS_OK || !found) return 0;
  }
  return S_ISREG(sqfs_mode(inode->base.inode_type));
}

// Runs AppRun from memory with the same arguments; returns only if it could
// not, and the caller then mounts as usual.
static void run_apprun_from_memory(const char* self, off_t offset, char** argv) {
  int image = open(self, O_RDONLY | O_CLOEXEC);
  if (image < 0) return;
  sqfs fs;
  if (sqfs_init(&fs, image, (size_t)offset) != SQFS_OK) {
    close(image);
    return;
  }
  sqfs_inode inode;
  int code = -1;
  if (find_apprun(&fs, &inode)) code = memfd_create("AppRun", MFD_CLOEXEC);
  int whole = code >= 0;
  static char buf[1 << 17];
  for (uint64_t off = 0; whole && off < inode.xtra.reg.file_size;) {
    sqfs_off_t n = sizeof buf;
    if (inode.xtra.reg.file_size - off < (uint64_t)n) n = (sqfs_off_t)(inode.xtra.reg.file_size - off);
    if (sqfs_read_range(&fs, &inode, (sqfs_off_t)off, &n, buf) != SQFS_OK || n <= 0) {
      whole = 0;
      break;
    }
    for (sqfs_off_t done = 0; done < n;) {
      ssize_t w = write(code, buf + done, (size_t)(n - done));
      if (w < 0) {
        whole = 0;
        break;
      }
      done += w;
    }
    off += (uint64_t)n;
  }
  sqfs_destroy(&fs);
  close(image);
  if (whole) {
    // The command finds this file by APPIMAGE to hand a start back. Nothing
    // is mounted, so there is no APPDIR to give.
    setenv("APPIMAGE", self, 1);
    unsetenv("APPDIR");
    fexecve(code, argv, environ);
  }
  if (code >= 0) close(code);
}

// ------------------------------------------------------------------ main

static void usage(void) {
  printf(
      "Options of this AppImage (every other argument goes to the program):\n"
      "  --appimage-extract [PATTERN]  unpack the image (or the paths matching PATTERN) into ./squashfs-root\n"
      "  --appimage-extract-and-run    unpack into a temporary folder, run from there, and remove it after\n"
      "  --appimage-offset             print where the image starts in this file\n"
      "  --appimage-help               this text\n"
      "APPIMAGE_EXTRACT_AND_RUN=1 in the environment works like --appimage-extract-and-run.\n");
}

int main(int argc, char** argv) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) fail("cannot find this program's own file: %s", strerror(errno));
  self[n] = 0;
  const char* base = strrchr(self, '/');
  me = base ? base + 1 : self;
  off_t offset = elf_size(self);
  (void)update_information;

  const char* opt = argc > 1 ? argv[1] : "";
  if (strcmp(opt, "--appimage-offset") == 0) {
    printf("%lld\n", (long long)offset);
    return 0;
  }
  if (strcmp(opt, "--appimage-help") == 0) {
    usage();
    return 0;
  }
  if (strcmp(opt, "--appimage-extract") == 0) {
    extract(self, offset, "squashfs-root", argc > 2 ? argv[2] : NULL, 1);
    return 0;
  }
  const char* env = getenv("APPIMAGE_EXTRACT_AND_RUN");
  if (strcmp(opt, "--appimage-extract-and-run") == 0) return extract_and_run(self, offset, argv[0], argc - 2, argv + 2);
  if (strncmp(opt, "--appimage-", 11) == 0) {
    fprintf(stderr, "%s: unknown option %s\n", me, opt);
    usage();
    return 1;
  }
  // Set by the command when it hands a start back (see above); for this
  // runtime only, so the program never sees it.
  const char* mount = getenv("APPIMAGE_MOUNT");
  const int handed_back = mount && strcmp(mount, "1") == 0;
  unsetenv("APPIMAGE_MOUNT");
  if (!handed_back && asks_for_dictation(argc, argv)) run_apprun_from_memory(self, offset, argv);
  if (env && strcmp(env, "1") == 0) return extract_and_run(self, offset, argv[0], argc - 1, argv + 1);
  return mount_and_run(self, offset, argv[0], argc - 1, argv + 1);
}
