// rackctl show --svg on a published rack with a failed and a degraded supply: the file is
// a well-formed SVG document whose parts Debian's headless Chromium paints in their
// condition's colours, the agent's own blade marked, the texts escaped.
#include "show_svg.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "test_support.h"

namespace svgtest {
namespace {

using hosttest::Rackctl;
using hosttest::RunHost;

struct Rgb {
  int r, g, b;
};

Rgb Hex(const std::string& colour) {
  unsigned v = std::stoul(colour.substr(1), nullptr, 16);
  return {int(v >> 16), int((v >> 8) & 0xFF), int(v & 0xFF)};
}

::testing::AssertionResult Near(const Rgb& want, const Rgb& got) {
  if (std::abs(want.r - got.r) <= 3 && std::abs(want.g - got.g) <= 3 &&
      std::abs(want.b - got.b) <= 3)
    return ::testing::AssertionSuccess();
  char text[80];
  std::snprintf(text, sizeof text, "painted #%02x%02x%02x, expected #%02x%02x%02x", got.r, got.g,
                got.b, want.r, want.g, want.b);
  return ::testing::AssertionFailure() << text;
}

class Png {
 public:
  explicit Png(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return;
    image.format = PNG_FORMAT_RGB;
    pixels_.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels_.data(), 0, nullptr)) {
      pixels_.clear();
      return;
    }
    width_ = int(image.width);
    height_ = int(image.height);
  }
  bool ok() const { return !pixels_.empty(); }
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {-1, -1, -1};
    const unsigned char* p = &pixels_[(size_t(y) * size_t(width_) + size_t(x)) * 3];
    return {p[0], p[1], p[2]};
  }

 private:
  std::vector<unsigned char> pixels_;
  int width_ = 0;
  int height_ = 0;
};

struct Part {
  int x, y, w, h;
  std::string fill;
};

std::map<std::string, Part> Parts(const std::string& svg) {
  static const std::regex rect(
      "<rect id=\"([^\"]+)\" x=\"([0-9]+)\" y=\"([0-9]+)\" width=\"([0-9]+)\" "
      "height=\"([0-9]+)\" fill=\"(#[0-9a-f]{6})\"");
  std::map<std::string, Part> parts;
  for (std::sregex_iterator it(svg.begin(), svg.end(), rect), end; it != end; ++it) {
    const std::smatch& m = *it;
    parts[m[1]] = {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), m[6]};
  }
  return parts;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Chromium's headless arguments for a page of the given size, in a fresh profile.
std::vector<std::string> Chromium(const std::string& dir, int width, int height) {
  std::vector<std::string> argv = {
      "/usr/bin/chromium",
      "--headless",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--hide-scrollbars",
      "--force-device-scale-factor=1",
      "--force-color-profile=srgb",
      "--user-data-dir=" + dir + "/profile",
      "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
  // Chromium's sandbox refuses to run as root.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  return argv;
}

TEST(ShowSvg, ChromiumPaintsEachPartInItsConditionsColour) {
  racktest::TempRoot root;
  void* sim = ::dlopen((racktest::LibDir() + "/liborvipmb.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, sim) << ::dlerror();
  auto description = reinterpret_cast<const char* (*)()>(::dlsym(sim, "sim_default_description"));
  ASSERT_NE(nullptr, description);
  nlohmann::json rack = nlohmann::json::parse(description());
  bool changed = false;
  for (auto& enclosure : rack["enclosures"]) {
    if (enclosure["name"] == "BLENC-01") enclosure["attributes"]["2"] = "R<&>\"'42";
    if (enclosure["name"] != "PWR-ENC-A") continue;
    for (auto& supply : enclosure["supplies"]) {
      if (supply["bay"] == 2) supply["failed"] = true;
      if (supply["bay"] == 3) supply["degraded"] = true;
      changed = true;
    }
  }
  ASSERT_TRUE(changed);
  std::string rackFile = root.path() + "/rack.json";
  std::ofstream(rackFile) << rack.dump();
  std::string output;
  ASSERT_EQ(0, RunHost(root.path(), {"--once", "--time-scale", "100", "--rack", rackFile}, &output))
      << output;

  std::string svgFile = root.path() + "/rack.svg";
  ASSERT_EQ(0, Rackctl(root.path(), {"show", "--svg", svgFile}, &output)) << output;
  std::string svg = ReadFile(svgFile);
  EXPECT_NE(std::string::npos, svg.find("Rack R&lt;&amp;&gt;&quot;&apos;42")) << svg;
  // The host that published has ended: the picture says that its colours may be old.
  EXPECT_NE(std::string::npos, svg.find("DATA STATE UNKNOWN: no rack-host is running")) << svg;
  std::map<std::string, Part> parts = Parts(svg);
  ASSERT_EQ(1u, parts.count("enclosure-1")) << svg;
  std::smatch size;
  ASSERT_TRUE(
      std::regex_search(svg, size, std::regex("<svg[^>]* width=\"([0-9]+)\" height=\"([0-9]+)\"")));
  int width = std::stoi(size[1]);
  int height = std::stoi(size[2]);

  std::string shot = root.path() + "/rack.png";
  std::vector<std::string> argv = Chromium(root.path(), width, height);
  argv.push_back("--screenshot=" + shot);
  argv.push_back("file://" + svgFile);
  ASSERT_EQ(0, racktest::RunProcess(argv, {}, 120000, &output)) << output;
  Png png(shot);
  ASSERT_TRUE(png.ok()) << output;
  ASSERT_EQ(width, png.width());

  struct Case {
    const char* part;
    const char* colour;
  } cases[] = {
      {"supply-2-2", "#c62828"},  // failed
      {"supply-2-3", "#f9a825"},  // degraded
      {"supply-2-1", "#2e7d32"},  // ok
      {"supply-2-4", "#ffffff"},  // an empty bay
      {"supply-3-1", "#2e7d32"},  // the other power enclosure
      {"bay-1-3", "#2e7d32"},     // the agent's own blade
      {"bay-1-1", "#e0e0e0"},     // a bay without a record
      {"fuse-1-20", "#2e7d32"},   // a fuse
      {"connector-1-2", "#2e7d32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    ASSERT_EQ(1u, parts.count(c.part)) << svg;
    const Part& p = parts[c.part];
    EXPECT_EQ(c.colour, p.fill);
    // Inside the part, right of its labels, above the own blade's mark, clear of outlines.
    EXPECT_TRUE(Near(Hex(c.colour), png.At(p.x + p.w - 8, p.y + std::min(40, p.h - 4))));
  }
  // The degraded and failed supply make their power enclosure failed: its frame says so.
  const Part& frame = parts["enclosure-2"];
  EXPECT_TRUE(Near(Hex("#c62828"), png.At(frame.x, frame.y + frame.h / 2)));
  // The agent's own bay carries the mark, the other bays none.
  const Part& own = parts["bay-1-3"];
  EXPECT_TRUE(Near(Hex("#0d47a1"), png.At(own.x + own.w - 10, own.y + 57)));
  EXPECT_TRUE(Near(Hex("#0d47a1"), png.At(own.x + 1, own.y + own.h / 2))) << "its outline";
  const Part& other = parts["bay-1-1"];
  EXPECT_TRUE(Near(Hex("#e0e0e0"), png.At(other.x + other.w - 10, other.y + 57)));

  // The document parses: Chromium's DOM holds the rack's name as text, and no parse error.
  argv = Chromium(root.path(), width, height);
  argv.push_back("--dump-dom");
  argv.push_back("file://" + svgFile);
  std::string dom;
  // Chromium's complaints on stderr are no part of the DOM.
  std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  ASSERT_EQ(0, racktest::RunProcess(shell, {}, 120000, &dom));
  EXPECT_NE(std::string::npos, dom.find("R&lt;&amp;&gt;\"'42")) << dom.substr(0, 2000);
  EXPECT_EQ(std::string::npos, dom.find("parsererror")) << dom.substr(0, 2000);
}

// Screenshot of an SVG file by Chromium, at the document's own size.
Png Screenshot(const std::string& dir, const std::string& svgFile, const std::string& svg) {
  std::smatch size;
  std::regex_search(svg, size, std::regex("<svg[^>]* width=\"([0-9]+)\" height=\"([0-9]+)\""));
  std::string shot = dir + "/shot.png";
  std::vector<std::string> argv = Chromium(dir, std::stoi(size[1]), std::stoi(size[2]));
  argv.push_back("--screenshot=" + shot);
  argv.push_back("file://" + svgFile);
  std::string output;
  EXPECT_EQ(0, racktest::RunProcess(argv, {}, 120000, &output)) << output;
  return Png(shot);
}

// A document as `rackctl show --json` gives it: a power enclosure whose removal an alert
// reported, the agent's blade found in bay 5 though its bus address gives bay 3, and data
// that went stale. The picture draws the enclosure as missing, marks the blade where it is,
// leaves bay 3 unreported and says that the data is stale, in text and in colour.
TEST(ShowSvg, MissingEnclosureMovedBladeAndStaleDataAreDrawnAsSuch) {
  using Json = nlohmann::ordered_json;
  Json document = {
      {"overallCondition", 2},
      {"host",
       {{"running", true},
        {"dataState", "stale"},
        {"stale", true},
        {"staleReason", "no publication for 3 min 0 s (the poll interval is 60 s)"},
        {"publicationAgeMs", 180000},
        {"poll", {{"lastPublication", "2027-01-04T23:00:00.000Z"}}}}},
      {"tables",
       {{"CommonEnclosure",
         {{{"enclosureIndex", 1}, {"listName", "BLENC-01"}, {"condition", 2}, {"presenceEvent", 0}},
          {{"enclosureIndex", 2},
           {"listName", "PWR-ENC-A"},
           {"condition", 2},
           {"presenceEvent", 3}}}},
        {"ServerEnclosure", {{{"enclosureIndex", 1}, {"bladeBayCount", 8}, {"baysPerRow", 8}}}},
        {"ServerBlade",
         {{{"enclosureIndex", 1}, {"bayNumber", 5}, {"ownBay", 3}, {"condition", 2}}}},
        {"PowerSupply", {{{"enclosureIndex", 2}, {"bayNumber", 1}, {"present", 2}}}},
        {"CommonEnclosureFuse",
         {{{"enclosureIndex", 1},
           {"fuseIndex", 1},
           {"label", "Slot 1 - Fuse A"},
           {"condition", 4}}}}}}};
  std::string svg = rackctl::RenderRackSvg(document);
  racktest::TempRoot dir;
  std::string svgFile = dir.path() + "/rack.svg";
  std::ofstream(svgFile) << svg;

  EXPECT_NE(std::string::npos, svg.find("overall condition stale (last published: ok)")) << svg;
  EXPECT_NE(std::string::npos, svg.find("DATA STALE: no publication for 3 min")) << svg;
  EXPECT_NE(std::string::npos, svg.find("Data published 2027-01-04T23:00:00.000Z (3 min 0 s ago)"));
  EXPECT_NE(std::string::npos, svg.find("MISSING: its removal was reported")) << svg;
  EXPECT_NE(std::string::npos, svg.find(">failed</text>")) << "a fuse's state in words";
  for (const char* key : {"legend-ok", "legend-failed", "legend-not-reported", "legend-own",
                          "legend-missing", "legend-empty"})
    EXPECT_NE(std::string::npos, svg.find(std::string("id=\"") + key + "\"")) << key;

  Png png = Screenshot(dir.path(), svgFile, svg);
  ASSERT_TRUE(png.ok());
  std::map<std::string, Part> parts = Parts(svg);
  ASSERT_EQ(1u, parts.count("data-state")) << svg;
  const Part& banner = parts["data-state"];
  EXPECT_TRUE(Near(Hex("#c62828"), png.At(banner.x + banner.w - 4, banner.y + banner.h / 2)));
  // The missing enclosure's frame starts with a dash of its own colour at its corner.
  const Part& gone = parts["enclosure-2"];
  EXPECT_TRUE(Near(Hex("#6a1b9a"), png.At(gone.x + 3, gone.y)));
  // The blade's mark is in bay 5, where its record puts it; bay 3 is not reported.
  const Part& own = parts["bay-1-5"];
  EXPECT_TRUE(Near(Hex("#0d47a1"), png.At(own.x + own.w - 10, own.y + 57)));
  EXPECT_TRUE(Near(Hex("#2e7d32"), png.At(own.x + own.w - 8, own.y + 30)));
  const Part& three = parts["bay-1-3"];
  EXPECT_EQ("#e0e0e0", three.fill);
  EXPECT_TRUE(Near(Hex("#e0e0e0"), png.At(three.x + three.w - 10, three.y + 57)));
  // A bay without a record says so and is grey; an empty supply bay is white.
  EXPECT_NE(std::string::npos, svg.find(">not reported</text>")) << svg;
  ASSERT_EQ(1u, parts.count("supply-2-1")) << svg;
  const Part& empty = parts["supply-2-1"];
  EXPECT_EQ("#ffffff", empty.fill);
  EXPECT_TRUE(Near(Hex("#ffffff"), png.At(empty.x + empty.w - 8, empty.y + empty.h / 2)));
  // The legend's swatches are painted in the colours they explain.
  const Part& failed = parts["legend-failed"];
  EXPECT_TRUE(Near(Hex("#c62828"), png.At(failed.x + 7, failed.y + 7)));
}

TEST(ShowSvg, BadArgumentsAndUnwritableFilesAreRefused) {
  racktest::TempRoot root;
  std::string output;
  ASSERT_EQ(0, RunHost(root.path(), {"--once", "--time-scale", "100"}, &output)) << output;
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"show", "--svg"}, 2},
      {{"show", "--svg", ""}, 2},
      {{"show", "--json", "--svg", root.path() + "/x.svg"}, 2},
      {{"show", "--svg", root.path() + "/no/such/dir/x.svg"}, 1},
      {{"show", "--svg", root.path()}, 1},
      {{"show", "--svg", "-"}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, Rackctl(root.path(), c.args, &output))
        << ::testing::PrintToString(c.args) << output;
  }
  EXPECT_EQ(0, Rackctl(root.path(), {"show", "--svg", "-"}, &output));
  EXPECT_EQ(0u, output.find("<?xml")) << output.substr(0, 200);
}

}  // namespace
}  // namespace svgtest
