// The picture of `rackctl show --svg FILE`: each enclosure of the published inventory
// with its blade bays, supply bays, fuses and network connectors, coloured and labelled by
// condition, under the time and state of the data and a legend.
#ifndef RACKCTL_SHOW_SVG_H
#define RACKCTL_SHOW_SVG_H

#include <string>

#include "inventory.h"

namespace rackctl {

// Fill colours, one per condition code, and those of a bay without a part or data.
inline constexpr const char* kSvgOk = "#2e7d32";
inline constexpr const char* kSvgDegraded = "#f9a825";
inline constexpr const char* kSvgFailed = "#c62828";
inline constexpr const char* kSvgOther = "#78909c";
inline constexpr const char* kSvgEmpty = "#ffffff";
inline constexpr const char* kSvgNoData = "#e0e0e0";
// The own blade's outline and mark, and the frame of an enclosure whose removal was reported.
inline constexpr const char* kSvgOwn = "#0d47a1";
inline constexpr const char* kSvgMissing = "#6a1b9a";

// A standalone SVG document of the `rackctl show --json` document: a title with the
// overall condition, the time of the data, its state when it is not current (the rect
// "data-state"), a legend (rects "legend-WORD"), then the enclosures. Every part is a rect
// with the id "enclosure-E", "bay-E-B", "supply-E-B", "fuse-E-F" or "connector-E-C" and
// integer x, y, width and height, its state written in it as well as shown by its colour;
// texts are XML-escaped.
std::string RenderRackSvg(const rackinv::Json& document);

// Text with &, <, >, " and ' escaped, and characters XML cannot hold replaced by "?".
std::string XmlEscape(const std::string& text);

}  // namespace rackctl

#endif
