// Whether a descriptor still names the file it named when first seen.
#ifndef CHK_INTERNAL_TESTING_OPEN_FILE_H_
#define CHK_INTERNAL_TESTING_OPEN_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

namespace testing_util {

// A descriptor's number is reused as soon as it is closed (the stub daemon's
// thread may accept on it at once), so "still open" asks whether the number
// still names the same socket.
struct OpenFile {
  explicit OpenFile(int descriptor) : fd(descriptor) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) dev = st.st_dev, ino = st.st_ino;
  }
  bool StillOpen() const {
    struct stat st {};
    return ino != 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }
  int fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

}  // namespace testing_util

#endif  // CHK_INTERNAL_TESTING_OPEN_FILE_H_
