// Prints the content etag of each file named on the command line.
#include <fcntl.h>

#include <cstdio>

#include "etag/etag.h"

int main(int argc, char** argv) {
  int rc = 0;
  for (int i = 1; i < argc; i++) {
    int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(argv[i]);
      rc = 1;
      continue;
    }
    kestro::io::FileReader f(fd, argv[i]);
    std::string etag;
    if (auto err = kestro::etag::KetagOf(f, &etag)) {
      std::fprintf(stderr, "%s: %s\n", argv[i], err.Message().c_str());
      rc = 1;
      continue;
    }
    std::printf("%s  %s\n", etag.c_str(), argv[i]);
  }
  return rc;
}
