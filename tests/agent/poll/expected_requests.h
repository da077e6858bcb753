// The requests that a full poll sends, in order, written out from the fixed request sets
// of the poll, for comparison with a bus library's request log.
#ifndef RACK_TEST_EXPECTED_REQUESTS_H
#define RACK_TEST_EXPECTED_REQUESTS_H

#include <ostream>
#include <vector>

#include "rack_platform.h"

namespace polltest {

struct Req {
  DWORD command, address, index, kind;
  bool operator==(const Req&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Req& r) {
  return os << std::hex << "{cmd 0x" << r.command << " addr 0x" << r.address << " " << std::dec
            << r.kind << "/" << r.index << "}";
}

inline Req Attr(DWORD a, DWORD i) {
  return {0x53, a, i, 11};
}
inline Req Text7(DWORD a, DWORD i) {
  return {0x50, a, i, 7};
}
inline Req Text5(DWORD a, DWORD i) {
  return {0x43, a, i, 8};
}
inline Req Fru(DWORD a, DWORD i) {
  return {0x42, a, i, 9};
}

inline std::vector<Req> AreaRequests(DWORD own, DWORD link1, DWORD link2) {
  std::vector<Req> r = {{0x48, own, 0, 5}, Attr(own, 3)};
  if (link1) r.push_back(Attr(link1, 3));
  if (link2) r.push_back(Attr(link2, 3));
  for (Req q : {Text5(own, 147), Text7(own, 147), Text5(own, 2), Fru(own, 2),  Text7(own, 2),
                Fru(own, 3),     Fru(own, 4),     Fru(own, 1),   Attr(own, 2), Attr(own, 4),
                Attr(own, 5),    Attr(own, 6),    Text5(own, 5), Fru(own, 5),  Text7(own, 5),
                Text5(own, 6),   Fru(own, 6),     Text7(own, 6), Fru(own, 7),  Fru(own, 8),
                Fru(own, 9),     Fru(own, 10)}) {
    r.push_back(q);
  }
  return r;
}

inline std::vector<Req> PowerRequests(DWORD a, DWORD link1, DWORD link2,
                                      const std::vector<DWORD>& occupiedBays) {
  std::vector<Req> r = {Attr(a, 3)};
  if (link1) r.push_back(Attr(link1, 3));
  if (link2) r.push_back(Attr(link2, 3));
  for (Req q : {Req{0x48, a, 0, 4}, Attr(a, 6), Fru(a, 11), Text5(a, 12), Fru(a, 12), Text7(a, 12),
                Req{0x44, a, 0, 2}}) {
    r.push_back(q);
  }
  for (DWORD bay : occupiedBays) {
    r.push_back(Text7(a, 12 + bay));
    r.push_back({0x48, a, bay, 3});
  }
  return r;
}

inline std::vector<Req> HeadRequests(DWORD own) {
  return {{0x44, 0, 0, 1}, {0x44, own, 0, 2}};
}

inline void Append(std::vector<Req>* to, const std::vector<Req>& more) {
  to->insert(to->end(), more.begin(), more.end());
}

// The request count of a full poll without failures: 2 for the list and the own summary,
// 24 for the enclosure area plus one per link, per power enclosure 8 plus one per link
// plus 2 per occupied bay.
struct PowerShape {
  DWORD links;
  DWORD occupiedBays;
};
inline DWORD FullPollRequestCount(DWORD ownLinks, const std::vector<PowerShape>& power) {
  DWORD n = 2 + 24 + ownLinks;
  for (const PowerShape& p : power) n += 8 + p.links + 2 * p.occupiedBays;
  return n;
}

}  // namespace polltest

#endif
