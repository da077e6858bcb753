// The exporter's systemd unit: systemd-analyze verifies it and rates its sandbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"

namespace exptest {
namespace {

TEST(ExporterUnit, VerifiesAndIsSandboxed) {
  racktest::TempRoot dir;
  std::ifstream in(racktest::SourceDir() + "/exporter/rack-exporter.service.in");
  std::stringstream text;
  text << in.rdbuf();
  std::string unit = text.str();
  ASSERT_FALSE(unit.empty());
  // The program as this build made it, where the installed one would be.
  const std::string mark = "@RACK_SBINDIR@";
  size_t at = unit.find(mark);
  ASSERT_NE(std::string::npos, at);
  unit.replace(at, mark.size(), racktest::BinDir());
  EXPECT_EQ(std::string::npos, unit.find("@RACK")) << unit;
  std::string path = dir.path() + "/rack-exporter.service";
  std::ofstream(path) << unit;

  // Documentation= is checked with man(1): the pages it names, from the source tree.
  const std::string man8 = dir.path() + "/man/man8";
  std::filesystem::create_directories(man8);
  for (const char* page : {"rack-exporter.8", "rack-host.8"})
    std::filesystem::create_symlink(racktest::SourceDir() + "/docs/man/" + page, man8 + "/" + page);

  std::string output;
  EXPECT_EQ(0, racktest::RunProcess({"/usr/bin/systemd-analyze", "verify", path},
                                    {"MANPATH=" + dir.path() + "/man"}, 60000, &output))
      << output;
  EXPECT_TRUE(output.empty()) << output;
  // An exposure of 4.0 or less ("OK" or better).
  EXPECT_EQ(0, racktest::RunProcess({"/usr/bin/systemd-analyze", "security", "--offline=true",
                                     "--threshold=40", path},
                                    {}, 60000, &output))
      << output;
}

}  // namespace
}  // namespace exptest
