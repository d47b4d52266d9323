// A scratch directory for tests that need files or socket paths.
#ifndef CHK_INTERNAL_TESTING_TEMP_DIR_H_
#define CHK_INTERNAL_TESTING_TEMP_DIR_H_

#include <string>

namespace testing_util {

// A fresh directory under $TMPDIR (or /tmp), searchable by every user, removed
// with what it holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testing_util

#endif  // CHK_INTERNAL_TESTING_TEMP_DIR_H_
