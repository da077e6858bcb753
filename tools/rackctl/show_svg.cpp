// The SVG picture of the rack (show_svg.h). Enclosures are drawn one below the other in
// the order of their records; every part is a rect filled with its condition's colour
// and named by a label, so that a failed supply stands out at a glance and a browser's
// tooltips (<title>) give the full texts.
#include "show_svg.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
  switch (condition) {
    case 1:
      return "other";
    case 2:
      return "ok";
    case 3:
      return "degraded";
    case 4:
      return "failed";
    default:
      return "unknown";
  }
}

// Dark text on light fills, white on dark ones.
const char* TextColour(const std::string& fill) {
  // The parameter is a std::string, so == compares the colour's text and not the addresses of two
  // constants.
  return fill == kSvgDegraded || fill == kSvgEmpty || fill == kSvgNoData ? "#212121" : "#ffffff";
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

// First sorts the records of the tables under their enclosures, then walks down the page with y as
// the running position and draws one panel per enclosure. The svg element is written last, because
// its height is known only after the last panel.
std::string RenderRackSvg(const Json& document) {
  std::map<int64_t, Enclosure> enclosures;  // by enclosure number
  std::vector<int64_t> order;
  for (const Json& r : Records(document, "CommonEnclosure")) {
    int64_t index = IntField(r, "enclosureIndex");
    // The first record of an enclosure number wins. A second one would otherwise replace it and
    // put the number into the order twice, drawing the panel twice.
    if (enclosures.count(index) != 0) continue;
    enclosures[index].common = &r;
    order.push_back(index);
  }
  // Gives null for a record whose enclosure has no CommonEnclosure record; such parts are left out
  // of the picture.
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
  // With several asset records, the name of the last one is kept.
  for (const Json& r : Records(document, "Asset")) rackName = TextField(r, "rackAttribute2");
  auto overall = document.find("overallCondition");
  // A missing, null or non-integer condition becomes -1, which the heading shows as "not
  // published".
  int64_t overallCondition =
      overall != document.end() && overall->is_number_integer() ? overall->get<int64_t>() : -1;
  c.Label(
      kMargin, y + 18,
      "Rack " + (rackName.empty() ? std::string("(no name)") : rackName) +
          " \xe2\x80\x94 overall condition " +
          (overallCondition == -1 ? std::string("not published") : ConditionName(overallCondition)),
      18, "#212121", true);
  y += 36;
  // The colours are those of the last publication: say so when it is not known to be
  // current (the host's view, as `rackctl show` gives it).
  auto host = document.find("host");
  if (host != document.end() && host->is_object() && host->value("stale", false)) {
    auto reason = host->find("staleReason");
    c.Label(kMargin, y + 8,
            "Data may be stale: " + (reason != host->end() && reason->is_string()
                                         ? reason->get<std::string>()
                                         : std::string("unknown")),
            13, "#b71c1c", true);
    y += 22;
  }
  const int inner = kWidth - 2 * kMargin - 2 * kPanelPad;
  for (int64_t index : order) {
    const Enclosure& e = enclosures[index];
    const Json& common = *e.common;
    // panelY stays at the panel's top edge while cy moves down as sections are added; their
    // difference gives the height at the end.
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
      // The limits keep a negative or huge stored count from turning into an endless list of bays.
      int64_t bays = std::clamp<int64_t>(IntField(*e.server, "bladeBayCount"), 0, 64);
      int64_t perRow = IntField(*e.server, "baysPerRow");
      // An unusable row length puts all bays into one row. With no bays perRow becomes 0, so the
      // next statement tests it before dividing.
      if (perRow <= 0 || perRow > bays) perRow = bays;
      section("Blade bays");
      // Bays shrink to fit the row but never grow past 110: 8 per row give (904 - 7*8) / 8 = 106,
      // while 4 per row would give 220 and are held at 110.
      int cellW =
          perRow > 0 ? std::min<int>(110, (inner - int(perRow - 1) * kGap) / int(perRow)) : 110;
      // The width passed is exactly that of perRow cells, so that Grid arrives at the same number
      // again: for 8 cells of 106 it is 904, and 912 / 114 = 8. Passing inner instead could put
      // more bays into a row than the enclosure has.
      cy += Grid(x, cy, int(perRow) * (cellW + kGap) - kGap, cellW, 70, size_t(bays),
                 [&](size_t i, int bx, int by) {
                   int64_t bay = int64_t(i) + 1;
                   const Json* blade = nullptr;
                   // Bays are drawn by number and a blade is looked up for each, so an unoccupied
                   // bay still gets its place. If two records name the same bay the last one is
                   // shown; a blade numbered beyond the bay count does not appear.
                   for (const Json* b : e.blades)
                     if (IntField(*b, "bayNumber") == bay) blade = b;
                   std::string id = "bay-" + std::to_string(index) + "-" + std::to_string(bay);
                   if (blade == nullptr) {
                     parts.Part(id, bx, by, cellW, 70, kSvgNoData, "bay " + std::to_string(bay),
                                "Bay " + std::to_string(bay), "");
                     return;
                   }
                   int64_t condition = IntField(*blade, "condition");
                   bool own = IntField(*blade, "ownBay") == bay;
                   std::string title = "bay " + std::to_string(bay) + ": " +
                                       TextField(*blade, "productId") + " serial " +
                                       TextField(*blade, "systemSerialNumber") + ", " +
                                       ConditionName(condition);
                   parts.Part(id, bx, by, cellW, 70, ConditionColour(condition), title,
                              "Bay " + std::to_string(bay), ConditionName(condition),
                              own ? " stroke=\"#0d47a1\" stroke-width=\"4\"" : "");
                   if (own) {
                     // Drawn after the part and therefore on top of it. The bar covers 48 to 66 of
                     // the bay's 70 units, below both label lines.
                     parts.Rect("", bx + 4, by + 48, cellW - 8, 18, "#0d47a1", "");
                     parts.Label(bx + 8, by + 61, "this blade", 11, "#ffffff", true);
                   }
                 }) +
            kGap;
    }
    if (!e.supplies.empty()) {
      section("Supply bays");
      // Unlike the blade bays, there is one cell per record, in the order of the records; the bay
      // number is just text, and a number without a record leaves no gap.
      cy += Grid(x, cy, inner, 140, 56, e.supplies.size(),
                 [&](size_t i, int bx, int by) {
                   const Json& s = *e.supplies[i];
                   int64_t bay = IntField(s, "bayNumber");
                   // Any value other than 3 is drawn as an empty bay, whose condition is then
                   // neither coloured nor named.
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
      cy += Grid(x, cy, inner, 176, 24, e.fuses.size(),
                 [&](size_t i, int fx, int fy) {
                   const Json& f = *e.fuses[i];
                   int64_t condition = IntField(f, "condition");
                   std::string id = "fuse-" + std::to_string(index) + "-" +
                                    std::to_string(IntField(f, "fuseIndex"));
                   parts.Rect(id, fx, fy, 176, 24, ConditionColour(condition),
                              TextField(f, "label") + ": " + ConditionName(condition));
                   // A fuse has room for one line, so it is put together from Rect and Label
                   // instead of Part. The limit of 28 follows the same reckoning, (176 - 8) / 6,
                   // and the tooltip keeps the full label.
                   parts.Label(fx + 5, fy + 16, TextField(f, "label"), 10,
                               TextColour(ConditionColour(condition)), false, 28);
                 }) +
            kGap;
    }
    if (!e.connectors.empty()) {
      section("Network connectors");
      // Four connectors fill the row exactly: 4*220 + 3*8 = 904.
      cy += Grid(x, cy, inner, 220, 40, e.connectors.size(),
                 [&](size_t i, int nx, int ny) {
                   const Json& n = *e.connectors[i];
                   bool present = IntField(n, "present") == 3;
                   int64_t condition = IntField(n, "condition");
                   std::string fill = present ? ConditionColour(condition) : kSvgEmpty;
                   std::string id = "connector-" + std::to_string(index) + "-" +
                                    std::to_string(IntField(n, "connectorIndex"));
                   parts.Part(id, nx, ny, 220, 40, fill,
                              TextField(n, "label") + ": " +
                                  (present ? ConditionName(condition) : "absent"),
                              TextField(n, "label"),
                              TextField(n, "productName") + (present ? "" : " (absent)"),
                              present ? "" : " stroke=\"#9e9e9e\" stroke-dasharray=\"4 3\"");
                 }) +
            kGap;
    }
    // The last section left a gap below itself, which is taken off again so that the bottom
    // padding is kPanelPad. Without sections this would give 44 + 12 - 8 = 48, and the minimum
    // restores the full 56.
    int panelH = std::max(cy - panelY + kPanelPad - kGap, kHeader + kPanelPad);
    int64_t condition = IntField(common, "condition");
    c.Rect("enclosure-" + std::to_string(index), kMargin, panelY, kWidth - 2 * kMargin, panelH,
           "#fafafa",
           TextField(common, "listName") + ": " + TextField(common, "productName") + ", " +
               ConditionName(condition),
           std::string(" stroke=\"") + ConditionColour(condition) + "\" stroke-width=\"3\"");
    c.Label(kMargin + kPanelPad, panelY + 20,
            TextField(common, "listName") + " \xe2\x80\x94 " + TextField(common, "productName"), 15,
            "#212121", true);
    c.Label(kMargin + kPanelPad, panelY + 36,
            "enclosure " + std::to_string(index) + ", condition " + ConditionName(condition) +
                (TextField(common, "enclosureAttribute3").empty()
                     ? std::string()
                     : ", " + TextField(common, "enclosureAttribute3")),
            11, "#424242");
    c.Append(parts);  // after the frame, so that the parts paint over it
    y = panelY + panelH + kMargin;
  }
  // y already includes the margin below the last panel, or below the heading when there are no
  // enclosures.
  int height = y;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
         "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) +
         " " + std::to_string(height) +
         "\" font-family=\"DejaVu Sans, Liberation Sans, Arial, sans-serif\">\n";
  // A white ground under everything: an SVG is transparent by default, and the dark headings would
  // be hard to read on a dark page.
  out += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
         std::to_string(height) + "\" fill=\"#ffffff\"/>\n";
  out += c.body();
  out += "</svg>\n";
  return out;
}

}  // namespace rackctl
