// Fixtures shared by the tests: a private instance root for each test, and children
// that re-run the test binary itself.
#ifndef RACK_TEST_SUPPORT_H
#define RACK_TEST_SUPPORT_H

#include <string>
#include <vector>

namespace racktest {

// Creates a fresh temporary directory, points RACKAGENT_ROOT at it for the life of the
// object, and removes it afterwards (unless RACKAGENT_KEEP_ROOT is set).
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Path of the running test binary.
std::string SelfPath();
// The build's executables, libraries and the source tree (the environment variables
// RACKAGENT_TEST_BIN_DIR, RACKAGENT_TEST_LIB_DIR, RACKAGENT_SOURCE_DIR override them).
std::string BinDir();
std::string LibDir();
std::string SourceDir();

// Runs argv (argv[0] a path) with the extra environment entries ("NAME=value"), waits at
// most timeoutMs, and returns the exit status (128 + signal when killed, -1 on time-out,
// after which the child is killed). stdout and stderr are captured into *output when
// given.
int RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               int timeoutMs, std::string* output = nullptr);

// Whether `part` occurs in `text`.
bool Contains(const std::string& text, const std::string& part);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace racktest

#endif
