// Times the ways a finished copy can be published into its directory, for
// the benchmark: each copies the files of a tree (`bench/run.sh`'s layout:
// d%03d/s%03d/file-%06d.dat, 100 to a directory) into a fresh destination.
//   direct   open the final name and write into it (what a plain copy does;
//            a reader sees it half-written, a copy cut off stays behind)
//   proc     an unnamed file (O_TMPFILE) linked through /proc/self/fd
//   fd       an unnamed file linked by its descriptor (AT_EMPTY_PATH)
//   rename   a named temporary file, renamed over the final name
// Usage: publish_bench MODE SRC DEST COUNT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s direct|proc|fd|rename SRC DEST COUNT\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], src = argv[2], dst = argv[3];
  const int n = std::atoi(argv[4]);
  if (mode != "direct" && mode != "proc" && mode != "fd" && mode != "rename") return 2;
  ::mkdir(dst.c_str(), 0755);
  int dfd = -1, dir = -1;
  char path[4096], name[64], tmp[80];
  for (int i = 0; i < n; i++) {
    if (i / 100 != dir) {
      dir = i / 100;
      if (dfd >= 0) ::close(dfd);
      std::snprintf(path, sizeof path, "%s/d%03d", dst.c_str(), i / 10000);
      ::mkdir(path, 0755);
      std::snprintf(path, sizeof path, "%s/d%03d/s%03d", dst.c_str(), i / 10000, (i / 100) % 100);
      ::mkdir(path, 0755);
      dfd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0) return std::perror(path), 1;
    }
    std::snprintf(path, sizeof path, "%s/d%03d/s%03d/file-%06d.dat", src.c_str(), i / 10000,
                  (i / 100) % 100, i);
    std::snprintf(name, sizeof name, "file-%06d.dat", i);
    int in = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || ::fstat(in, &st) != 0) return std::perror(path), 1;
    int out;
    if (mode == "direct") {
      out = ::openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } else if (mode == "rename") {
      std::snprintf(tmp, sizeof tmp, ".%s.tmp", name);
      out = ::openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } else {
      out = ::openat(dfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    }
    if (out < 0) return std::perror("open"), 1;
    if (::copy_file_range(in, nullptr, out, nullptr, st.st_size, 0) != st.st_size)
      return std::perror("copy"), 1;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out, st.st_mode & 0777) != 0 || ::futimens(out, times) != 0)
      return std::perror("meta"), 1;
    if (mode == "proc") {
      char proc[64];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", out);
      if (::linkat(AT_FDCWD, proc, dfd, name, AT_SYMLINK_FOLLOW) != 0) return std::perror("link"), 1;
    } else if (mode == "fd") {
      if (::linkat(out, "", dfd, name, AT_EMPTY_PATH) != 0) return std::perror("link"), 1;
    }
    ::close(out);
    if (mode == "rename" && ::renameat(dfd, tmp, dfd, name) != 0) return std::perror("rename"), 1;
    ::close(in);
  }
  return 0;
}
