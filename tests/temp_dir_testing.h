// A directory of a test's own, as an object and as a fixture, and reading
// the files made there.
#ifndef ORVAN4_TESTS_TEMP_DIR_TESTING_H
#define ORVAN4_TESTS_TEMP_DIR_TESTING_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace orvan4test {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/o4test-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    EXPECT_FALSE(error) << "cannot remove " << path_ << ": " << error.message();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes the file `name` in it; returns the file's path.
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string file = *this / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::string path_;
};

// Tests that work in a directory of their own, dir_, which outlives
// TearDown() so that a fixture can stop its programs there first.
class TempDirTest : public ::testing::Test {
 protected:
  const TempDir tempDir_;
  const std::string dir_ = tempDir_.path();
};

}  // namespace orvan4test

#endif  // ORVAN4_TESTS_TEMP_DIR_TESTING_H
