// The SVG picture of the rack (show_svg.h). Enclosures are drawn one below the other in
// the order of their records; every part is a rect filled with its condition's colour
// and named by a label, so that a failed supply stands out at a glance and a browser's
// tooltips (<title>) give the full texts.
#include "show_svg.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "freshness.h"
#include "table_records.h"

namespace rackctl {
namespace {

using rackinv::Json;

// All sizes are in SVG user units. The width is fixed and the height grows with the content.
// Inside a panel 960 - 2*16 - 2*12 = 904 units are left for parts.
constexpr int kWidth = 960;
constexpr int kMargin = 16;
constexpr int kPanelPad = 12;
// Room for the panel's two heading lines, whose baselines lie 20 and 36 below its top edge.
constexpr int kHeader = 44;
constexpr int kSectionTitle = 20;
constexpr int kGap = 8;

using rackinv::IntField;
using rackinv::TextField;

// Returns a reference into the document, or into what TableRecords makes of the empty object when
// there is no "tables". That fallback is static because a reference to a local object would dangle
// after the return.
const Json& Records(const Json& document, const char* table) {
  static const Json kNone = Json::object();
  auto tables = document.find("tables");
  return rackinv::TableRecords(tables != document.end() ? *tables : kNone, table);
}

// Condition 1 and any number without a meaning here share one colour. ConditionName keeps them
// apart as "other" and "unknown", so the text tells what the colour cannot.
const char* ConditionColour(int64_t condition) {
  switch (condition) {
    case 2:
      return kSvgOk;
    case 3:
      return kSvgDegraded;
    case 4:
      return kSvgFailed;
    default:
      return kSvgOther;
  }
}

const char* ConditionName(int64_t condition) {
  const char* name =
      condition < 0 ? nullptr : FieldCodeName(kFieldMeaningCondition, DWORD(condition));
  return name != nullptr ? name : "unknown";
}

std::string Iso(int64_t seconds) {
  time_t t = time_t(seconds);
  tm utc;
  if (gmtime_r(&t, &utc) == nullptr) return "?";
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Dark text on light fills, white on dark ones.
const char* TextColour(const std::string& fill) {
  return fill == kSvgDegraded || fill == kSvgEmpty || fill == kSvgNoData || fill == "#fafafa"
             ? "#212121"
             : "#ffffff";
}

// Collects SVG elements as text in the order of the calls. SVG paints in document order, so
// whatever is added later covers what was added before; RenderRackSvg relies on this for its
// frames and for the bar on the own blade.
class Canvas {
 public:
  // Only the title is escaped. The id, fill and extra go into the markup as they are, so callers
  // must pass text that needs no escaping; extra holds whole attributes and has to begin with a
  // space.
  void Rect(const std::string& id, int x, int y, int w, int h, const std::string& fill,
            const std::string& title, const std::string& extra = "") {
    body_ += "<rect";
    if (!id.empty()) body_ += " id=\"" + id + "\"";
    body_ += " x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
             std::to_string(w) + "\" height=\"" + std::to_string(h) + "\" fill=\"" + fill + "\"" +
             extra + ">";
    if (!title.empty()) body_ += "<title>" + XmlEscape(title) + "</title>";
    body_ += "</rect>\n";
  }
  void Label(int x, int y, const std::string& text, int size, const std::string& colour,
             bool bold = false, int maxChars = 0) {
    std::string shown = text;
    // Shortens before escaping, so that an entity such as &amp; is never cut in half. With a limit
    // of 16, a text of 20 bytes becomes its first 15 and "~". A limit of 3 or less, the default 0
    // included, leaves the text whole.
    if (maxChars > 3 && shown.size() > size_t(maxChars))
      shown = shown.substr(0, maxChars - 1) + "~";
    body_ += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" font-size=\"" +
             std::to_string(size) + "\" fill=\"" + colour + "\"" +
             (bold ? " font-weight=\"bold\"" : "") + ">" + XmlEscape(shown) + "</text>\n";
  }
  // A part: its rect and up to two lines of label inside it.
  void Part(const std::string& id, int x, int y, int w, int h, const std::string& fill,
            const std::string& title, const std::string& line1, const std::string& line2,
            const std::string& extra = "") {
    Rect(id, x, y, w, h, fill, title, extra);
    // Reckons with about 6 units a character and 8 units of margin: a part 140 wide gets (140 - 8)
    // / 6 = 22 characters. The minimum of 4 matters because Label ignores smaller limits and would
    // let the text run out of a narrow part.
    int chars = std::max(4, (w - 8) / 6);
    Label(x + 5, y + 15, line1, 11, TextColour(fill), true, chars);
    if (!line2.empty()) Label(x + 5, y + 29, line2, 10, TextColour(fill), false, chars);
  }
  void Append(const Canvas& other) { body_ += other.body_; }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
};

// Groups the records that belong to one enclosure. The pointers lead into the JSON document and
// own nothing, so they are valid only as long as the document is neither changed nor destroyed.
struct Enclosure {
  const Json* common = nullptr;
  const Json* server = nullptr;  // ServerEnclosure record, for the enclosure of blades
  std::vector<const Json*> blades, supplies, fuses, connectors;
};

// Lays out a grid of parts; returns the height used.
template <typename Draw>
int Grid(int x, int y, int width, int cellW, int cellH, size_t count, Draw draw) {
  // Without this return the height for no parts would come out as -kGap and pull the next section
  // upwards.
  if (count == 0) return 0;
  // n cells need n widths but only n - 1 gaps; adding one gap to the width evens this out. For 904
  // units and cells of 140 it gives 912 / 148 = 6 per row. A cell wider than the space still gets
  // a row of its own.
  int perRow = std::max(1, (width + kGap) / (cellW + kGap));
  // Rounds up: 7 cells at 6 per row give (7 + 5) / 6 = 2 rows, which at a height of 56 take 2*56 +
  // 8 = 120 units.
  int rows = int((count + size_t(perRow) - 1) / size_t(perRow));
  for (size_t i = 0; i < count; ++i) {
    int col = int(i % size_t(perRow));
    int row = int(i / size_t(perRow));
    draw(i, x + col * (cellW + kGap), y + row * (cellH + kGap));
  }
  return rows * cellH + (rows - 1) * kGap;
}

}  // namespace

// Serves element text and attribute values alike, hence the quotes are replaced too. The loop
// variable is unsigned so that the bytes of UTF-8 characters, 0x80 and up, pass through unchanged;
// as negative signed chars they would fall under the test for control characters and turn into
// '?'.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // XML 1.0 holds no control characters other than tab, line feed and return.
        out += (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F ? '?' : char(c);
    }
  }
  return out;
}

std::string RenderRackSvg(const Json& document) {
  std::map<int64_t, Enclosure> enclosures;  // by enclosure number
  std::vector<int64_t> order;
  for (const Json& r : Records(document, "CommonEnclosure")) {
    int64_t index = IntField(r, "enclosureIndex");
    if (enclosures.count(index) != 0) continue;
    enclosures[index].common = &r;
    order.push_back(index);
  }
  auto of = [&](const Json& r) -> Enclosure* {
    auto it = enclosures.find(IntField(r, "enclosureIndex"));
    return it != enclosures.end() ? &it->second : nullptr;
  };
  for (const Json& r : Records(document, "ServerEnclosure"))
    if (Enclosure* e = of(r); e != nullptr && e->server == nullptr) e->server = &r;
  for (const Json& r : Records(document, "ServerBlade"))
    if (Enclosure* e = of(r)) e->blades.push_back(&r);
  for (const Json& r : Records(document, "PowerSupply"))
    if (Enclosure* e = of(r)) e->supplies.push_back(&r);
  for (const Json& r : Records(document, "CommonEnclosureFuse"))
    if (Enclosure* e = of(r)) e->fuses.push_back(&r);
  for (const Json& r : Records(document, "NetConnector"))
    if (Enclosure* e = of(r)) e->connectors.push_back(&r);

  Canvas c;
  int y = kMargin;
  std::string rackName;
  for (const Json& r : Records(document, "Asset")) rackName = TextField(r, "rackAttribute2");
  auto overall = document.find("overallCondition");
  int64_t overallCondition =
      overall != document.end() && overall->is_number_integer() ? overall->get<int64_t>() : -1;
  // The colours are those of the last publication; whether it can be believed is the host's
  // view, as `rackctl show` gives it.
  static const Json kNoHost = Json::object();
  auto hostIt = document.find("host");
  const Json& host = hostIt != document.end() && hostIt->is_object() ? *hostIt : kNoHost;
  std::string dataState = host.value("dataState", std::string("unknown"));
  std::string reason = host.contains("staleReason") && host["staleReason"].is_string()
                           ? host["staleReason"].get<std::string>()
                           : std::string("no rack-host said whether it is current");
  bool current = dataState == "current";
  std::string condition =
      overallCondition == -1 ? std::string("not published")
      : current              ? std::string(ConditionName(overallCondition))
                : dataState + " (last published: " + ConditionName(overallCondition) + ")";
  c.Label(kMargin, y + 18,
          "Rack " + (rackName.empty() ? std::string("(no name)") : rackName) +
              " \xe2\x80\x94 overall condition " + condition,
          18, "#212121", true);
  y += 28;
  // When the data was published: by the host's word, else the store's last write.
  std::string when;
  const Json& poll = host.contains("poll") ? host["poll"] : kNoHost;
  if (poll.is_object() && poll.contains("lastPublication") && poll["lastPublication"].is_string()) {
    when = "Data published " + poll["lastPublication"].get<std::string>();
    if (host.contains("publicationAgeMs") && host["publicationAgeMs"].is_number_integer())
      when += " (" + rackinv::FormatAge(host["publicationAgeMs"].get<int64_t>()) + " ago)";
  } else {
    auto written = document.find("storeLastWrite");
    when = written != document.end() && written->is_number_integer()
               ? "Time of publication not known; the store was last written " +
                     Iso(written->get<int64_t>())
               : std::string("Time of publication not known");
  }
  c.Label(kMargin, y + 12, when, 12, "#424242");
  y += 20;
  if (!current) {
    std::string word = dataState == "stale" ? "DATA STALE" : "DATA STATE UNKNOWN";
    c.Rect("data-state", kMargin, y, kWidth - 2 * kMargin, 24, kSvgFailed, word + ": " + reason);
    c.Label(kMargin + 8, y + 17, word + ": " + reason, 13, "#ffffff", true, 130);
    y += 32;
  }
  // The legend: every fill and mark the parts below use, with its word.
  struct Key {
    const char* id;
    const char* fill;
    const char* word;
    const char* extra;
  };
  const Key keys[] = {
      {"legend-ok", kSvgOk, "ok", ""},
      {"legend-degraded", kSvgDegraded, "degraded", ""},
      {"legend-failed", kSvgFailed, "failed", ""},
      {"legend-other", kSvgOther, "other: not judged", ""},
      {"legend-empty", kSvgEmpty, "empty or absent",
       " stroke=\"#9e9e9e\" stroke-dasharray=\"4 3\""},
      {"legend-not-reported", kSvgNoData, "bay not reported (another blade's, or empty)", ""},
      {"legend-own", kSvgNoData, "this blade", " stroke=\"#0d47a1\" stroke-width=\"3\""},
      {"legend-missing", "#fafafa", "enclosure reported removed",
       " stroke=\"#6a1b9a\" stroke-width=\"3\" stroke-dasharray=\"8 4\""},
  };
  int kx = kMargin;
  for (const Key& k : keys) {
    int w = 22 + int(std::string(k.word).size()) * 6 + 14;
    if (kx + w > kWidth - kMargin) {
      kx = kMargin;
      y += 20;
    }
    c.Rect(k.id, kx, y + 2, 14, 14, k.fill, k.word, k.extra);
    c.Label(kx + 20, y + 14, k.word, 11, "#212121");
    kx += w;
  }
  y += 28;
  const int inner = kWidth - 2 * kMargin - 2 * kPanelPad;
  for (int64_t index : order) {
    const Enclosure& e = enclosures[index];
    const Json& common = *e.common;
    int panelY = y;
    int x = kMargin + kPanelPad;
    int cy = panelY + kHeader;
    // The panel's frame is drawn once its height is known: parts go into a canvas of
    // their own first.
    Canvas parts;
    auto section = [&](const std::string& title) {
      parts.Label(x, cy + 14, title, 12, "#424242", true);
      cy += kSectionTitle;
    };
    if (e.server != nullptr) {
      int64_t bays = std::clamp<int64_t>(IntField(*e.server, "bladeBayCount"), 0, 64);
      int64_t perRow = IntField(*e.server, "baysPerRow");
      if (perRow <= 0 || perRow > bays) perRow = bays;
      // The blade record is the agent's own blade, wherever its bay is; one outside the
      // enclosure's bays gets a cell of its own after them.
      std::vector<int64_t> cells;
      for (int64_t bay = 1; bay <= bays; ++bay) cells.push_back(bay);
      for (const Json* b : e.blades) {
        int64_t bay = IntField(*b, "bayNumber");
        if (std::find(cells.begin(), cells.end(), bay) == cells.end() && cells.size() < 80)
          cells.push_back(bay);
      }
      if (perRow <= 0) perRow = int64_t(std::min<size_t>(cells.size(), 8));
      section("Blade bays");
      int cellW =
          perRow > 0 ? std::min<int>(110, (inner - int(perRow - 1) * kGap) / int(perRow)) : 110;
      cy += Grid(x, cy, int(perRow) * (cellW + kGap) - kGap, cellW, 70, cells.size(),
                 [&](size_t i, int bx, int by) {
                   int64_t bay = cells[i];
                   const Json* blade = nullptr;
                   for (const Json* b : e.blades)
                     if (IntField(*b, "bayNumber") == bay) blade = b;
                   std::string id = "bay-" + std::to_string(index) + "-" + std::to_string(bay);
                   if (blade == nullptr) {
                     parts.Part(id, bx, by, cellW, 70, kSvgNoData,
                                "bay " + std::to_string(bay) +
                                    ": not reported (the agent reports its own blade only)",
                                "Bay " + std::to_string(bay), "not reported");
                     return;
                   }
                   int64_t condition = IntField(*blade, "condition");
                   std::string title = "bay " + std::to_string(bay) + ": this blade, " +
                                       TextField(*blade, "productId") + " serial " +
                                       TextField(*blade, "systemSerialNumber") + ", " +
                                       ConditionName(condition);
                   if (bay < 1 || bay > bays) title += " (outside the enclosure's bays)";
                   if (IntField(*blade, "ownBay") != bay)
                     title += "; its bus address gives bay " +
                              std::to_string(IntField(*blade, "ownBay"));
                   parts.Part(id, bx, by, cellW, 70, ConditionColour(condition), title,
                              "Bay " + std::to_string(bay), ConditionName(condition),
                              " stroke=\"#0d47a1\" stroke-width=\"4\"");
                   parts.Rect("", bx + 4, by + 48, cellW - 8, 18, kSvgOwn, "");
                   parts.Label(bx + 8, by + 61, "this blade", 11, "#ffffff", true);
                 }) +
            kGap;
    }
    if (!e.supplies.empty()) {
      section("Supply bays");
      cy += Grid(x, cy, inner, 140, 56, e.supplies.size(),
                 [&](size_t i, int bx, int by) {
                   const Json& s = *e.supplies[i];
                   int64_t bay = IntField(s, "bayNumber");
                   bool present = IntField(s, "present") == 3;
                   int64_t condition = IntField(s, "condition");
                   std::string fill = present ? ConditionColour(condition) : kSvgEmpty;
                   std::string id = "supply-" + std::to_string(index) + "-" + std::to_string(bay);
                   std::string state = present ? ConditionName(condition) : "empty";
                   std::string title = "supply bay " + std::to_string(bay) + ": " + state;
                   if (present) title += ", serial " + TextField(s, "serialNumber");
                   parts.Part(id, bx, by, 140, 56, fill, title,
                              "Bay " + std::to_string(bay) + " " + state,
                              present ? TextField(s, "serialNumber") : "",
                              present ? "" : " stroke=\"#9e9e9e\" stroke-dasharray=\"4 3\"");
                 }) +
            kGap;
    }
    if (!e.fuses.empty()) {
      section("Fuses");
      cy += Grid(x, cy, inner, 176, 36, e.fuses.size(),
                 [&](size_t i, int fx, int fy) {
                   const Json& f = *e.fuses[i];
                   int64_t condition = IntField(f, "condition");
                   std::string id = "fuse-" + std::to_string(index) + "-" +
                                    std::to_string(IntField(f, "fuseIndex"));
                   parts.Part(id, fx, fy, 176, 36, ConditionColour(condition),
                              TextField(f, "label") + ": " + ConditionName(condition),
                              ConditionName(condition), TextField(f, "label"));
                 }) +
            kGap;
    }
    if (!e.connectors.empty()) {
      section("Network connectors");
      cy +=
          Grid(x, cy, inner, 220, 40, e.connectors.size(),
               [&](size_t i, int nx, int ny) {
                 const Json& n = *e.connectors[i];
                 bool present = IntField(n, "present") == 3;
                 int64_t condition = IntField(n, "condition");
                 std::string fill = present ? ConditionColour(condition) : kSvgEmpty;
                 std::string id = "connector-" + std::to_string(index) + "-" +
                                  std::to_string(IntField(n, "connectorIndex"));
                 parts.Part(
                     id, nx, ny, 220, 40, fill,
                     TextField(n, "label") + ": " + (present ? ConditionName(condition) : "absent"),
                     TextField(n, "label"),
                     std::string(present ? ConditionName(condition) : "absent") +
                         (TextField(n, "productName").empty() ? std::string()
                                                              : ", " + TextField(n, "productName")),
                     present ? "" : " stroke=\"#9e9e9e\" stroke-dasharray=\"4 3\"");
               }) +
          kGap;
    }
    int panelH = std::max(cy - panelY + kPanelPad - kGap, kHeader + kPanelPad);
    int64_t condition = IntField(common, "condition");
    // An alert said the enclosure is gone; the records keep what the last poll read.
    bool missing = IntField(common, "presenceEvent") == PRESENCE_EVENT_GONE;
    std::string state = missing ? std::string("MISSING: its removal was reported")
                                : std::string("condition ") + ConditionName(condition);
    c.Rect("enclosure-" + std::to_string(index), kMargin, panelY, kWidth - 2 * kMargin, panelH,
           "#fafafa",
           TextField(common, "listName") + ": " + TextField(common, "productName") + ", " + state,
           missing
               ? std::string(" stroke=\"") + kSvgMissing +
                     "\" stroke-width=\"3\" stroke-dasharray=\"8 4\""
               : std::string(" stroke=\"") + ConditionColour(condition) + "\" stroke-width=\"3\"");
    c.Label(kMargin + kPanelPad, panelY + 20,
            TextField(common, "listName") + " \xe2\x80\x94 " + TextField(common, "productName"), 15,
            "#212121", true);
    c.Label(kMargin + kPanelPad, panelY + 36,
            "enclosure " + std::to_string(index) + ", " + state +
                (TextField(common, "enclosureAttribute3").empty()
                     ? std::string()
                     : ", " + TextField(common, "enclosureAttribute3")),
            11, missing ? kSvgMissing : "#424242", missing);
    c.Append(parts);  // after the frame, so that the parts paint over it
    y = panelY + panelH + kMargin;
  }
  int height = y;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
         "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) +
         " " + std::to_string(height) +
         "\" font-family=\"DejaVu Sans, Liberation Sans, Arial, sans-serif\">\n";
  out += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
         std::to_string(height) + "\" fill=\"#ffffff\"/>\n";
  out += c.body();
  out += "</svg>\n";
  return out;
}

}  // namespace rackctl
