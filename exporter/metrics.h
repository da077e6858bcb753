// The rack's published inventory as Prometheus metrics: one scrape reads the store of the
// instance root (inventory.h), asks its host whether the data is current (freshness.h) and
// formats both as OpenMetrics text. Every family is a gauge (info metrics are gauges of 1
// whose labels carry the texts), so the same text also parses as the classic Prometheus
// text format. The families and their meanings are listed once, in README.md.
#ifndef RACK_EXPORTER_METRICS_H
#define RACK_EXPORTER_METRICS_H

#include <string>
#include <string_view>

#include "freshness.h"
#include "inventory.h"

namespace rackexp {

struct Scrape {
  bool up = false;  // the store was read and holds the agent's rack key
  std::string why;  // why not, when not up
  rackinv::Inventory inventory;
  rackinv::Freshness freshness;  // whether the data is current, by the host's word
  double seconds = 0;            // how long the scrape took to read
};

// Reads the store of the instance root and asks its host whether the data is current. A
// store that does not exist is not created; a missing, damaged or unreadable store gives
// a scrape that is not up.
Scrape ReadScrape();

// The OpenMetrics text of a scrape, ending in "# EOF".
std::string FormatMetrics(const Scrape& scrape);

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace rackexp

#endif
