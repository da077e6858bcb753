// Reading a rack description (docs/rack-description.md) into the rack model. Every
// check names the field it refuses, as a path from the top of the document
// ("enclosures[1].supplies[0].bay"), so that a person can find it; the first fault
// found is the one reported. Unknown fields are refused too: a misspelt name would
// otherwise silently fall back to a default.
#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "sim_internal.h"

namespace sim {

using nlohmann::json;

// The search goes by the bay number, not by the position in the vector, and also returns a supply
// whose present flag is false, so a caller such as EncodeRead checks that itself. The pointer goes
// into the vector and is invalid once the vector grows.
Supply* Enclosure::SupplyAt(int bay) {
  for (auto& s : supplies)
    if (s.bay == bay) return &s;
  return nullptr;
}

// Returns null for a bay without an entry; the reader uses that to refuse a second blade in one
// bay, so at most one entry can match in a parsed rack.
Blade* Enclosure::BladeAt(int bay) {
  for (auto& b : blades)
    if (b.bay == bay) return &b;
  return nullptr;
}

// The index is the number the description gave the unit, not its place in the vector; numbers may
// have gaps.
const Unit* Enclosure::UnitAt(uint32_t index) const {
  for (const auto& u : units)
    if (u.index == index) return &u;
  return nullptr;
}

// Enclosures that are not present are found too. The reader needs this: duplicate addresses, links
// and the self entry are checked against all described enclosures, whether present or not.
Enclosure* Rack::Find(uint16_t address) {
  for (auto& e : enclosures)
    if (e.address == address) return &e;
  return nullptr;
}

// Makes an absent enclosure look the same as an unknown address: null in both cases, which
// EncodeRead answers with SIM_STATUS_NO_DEVICE.
Enclosure* Rack::FindPresent(uint16_t address) {
  Enclosure* e = Find(address);
  return (e != nullptr && e->present) ? e : nullptr;
}

// Decides by type code alone and ignores the present flag, so taking a server enclosure out does
// not change the answer. This is unambiguous because Reader::Rack refuses a non-server enclosure
// that shares a server's type code.
bool Rack::IsServerType(uint16_t typeCode) const {
  for (const auto& e : enclosures)
    if (e.role == Role::Server && e.typeCode == typeCode) return true;
  return false;
}

namespace {

// Pads to four digits, so 0x30 becomes "0x0030". The buffer also holds the longest 32-bit result,
// ten characters and the NUL.
std::string Hex4(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

// Walks the JSON tree from Rack() downwards. Its methods return false on refusal, and callers pass
// that up at once, leaving the text in error. Several methods have the names of model types and
// hide them inside the class, which is why the types are written with sim:: here.
class Reader {
 public:
  std::string error;

  // Returns false so that a check can end with "return Fail(...)". An error already set is kept,
  // so a Reader serves for one description.
  bool Fail(const std::string& path, const std::string& message) {
    if (error.empty()) error = path + ": " + message;
    return false;
  }

  // Checks the names of the fields, not whether they are there or what they hold; missing and
  // wrongly typed fields are left to the methods that read them.
  bool Object(const json& j, const std::string& path, std::initializer_list<const char*> allowed) {
    if (!j.is_object()) return Fail(path, "must be an object");
    for (auto it = j.begin(); it != j.end(); ++it) {
      // JSON has no comment syntax, so a field of this name is accepted in any object checked
      // here, with a value of any type.
      if (it.key() == "comment") continue;
      bool known =
          std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return it.key() == a; });
      if (!known) return Fail(Join(path, it.key()), "unknown field");
    }
    return true;
  }

  // The top of the document has the empty path; without this case its fields would be reported
  // with a leading dot.
  static std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }
  static std::string At(const std::string& path, size_t i) {
    return path + "[" + std::to_string(i) + "]";
  }

  // A number, or a text holding a decimal or 0x-hexadecimal number.
  bool UInt(const json& j, const std::string& path, uint64_t max, uint64_t* out) {
    uint64_t v = 0;
    // The parser keeps whole numbers without a sign as unsigned, so this is the usual branch. A
    // number with a fraction or exponent, such as 5.0, matches none of the branches for whole
    // numbers and is refused.
    if (j.is_number_unsigned()) {
      v = j.get<uint64_t>();
    } else if (j.is_number_integer()) {
      if (j.get<int64_t>() < 0) return Fail(path, "must not be negative");
      v = uint64_t(j.get<int64_t>());
    } else if (j.is_string()) {
      const std::string& s = j.get_ref<const std::string&>();
      size_t pos = 0;
      int base = 10;
      // "0x1F" starts at position 2 in base 16 and gives 1, then 1 * 16 + 15 = 31. A bare "0x" is
      // too short for this test, stays decimal and fails at the x.
      if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        pos = 2;
      }
      // Reached by the empty text alone, since a 0x prefix counts only when something follows it.
      if (pos >= s.size()) return Fail(path, "must be a number");
      for (; pos < s.size(); ++pos) {
        char c = s[pos];
        int d = (c >= '0' && c <= '9')                 ? c - '0'
                : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
        if (d < 0) return Fail(path, "must be a number (decimal or 0x hexadecimal)");
        v = v * uint64_t(base) + uint64_t(d);
        // Digits after the one that passes max are not looked at: with max 255, "999x" stops at
        // 999 and is reported as too large, not as a bad digit.
        if (v > max) break;
      }
    } else {
      return Fail(path, "must be a number");
    }
    if (v > max) return Fail(path, "must be at most " + std::to_string(max));
    *out = v;
    return true;
  }

  // An optional field that is missing or null leaves *out as it was, so callers put the default
  // there first. The cast to T does not check anything: max must fit T. UInt enforces max, and min
  // is checked here.
  template <typename T>
  bool Field(const json& obj, const char* key, const std::string& path, uint64_t min, uint64_t max,
             T* out, bool required) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
      return required ? Fail(Join(path, key), "is required") : true;
    uint64_t v = 0;
    if (!UInt(*it, Join(path, key), max, &v)) return false;
    if (v < min)
      return Fail(Join(path, key), "must be " + std::to_string(min) + " to " + std::to_string(max));
    *out = T(v);
    return true;
  }

  // Takes JSON true or false and nothing else; 0, 1 and "true" are refused. A missing or null
  // field keeps the value already in *out.
  bool Bool(const json& obj, const char* key, const std::string& path, bool* out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_boolean()) return Fail(Join(path, key), "must be true or false");
    *out = it->get<bool>();
    return true;
  }

  // The length is counted in bytes, before the characters are checked. Refusing everything outside
  // 0x20 to 0x7E also keeps a NUL out of the text, which would cut it short in the NUL-padded
  // fields it is copied to.
  bool Text(const json& j, const std::string& path, size_t maxLength, std::string* out) {
    if (!j.is_string()) return Fail(path, "must be a text");
    const std::string& s = j.get_ref<const std::string&>();
    if (s.size() > maxLength)
      return Fail(path, "longer than " + std::to_string(maxLength) + " characters");
    for (unsigned char c : s)
      if (c < 0x20 || c > 0x7E) return Fail(path, "must be printable ASCII");
    *out = s;
    return true;
  }

  // "M.mm": major 0 to 127, minor two decimal digits (stored one per half-byte).
  bool Revision(const json& obj, const std::string& path, uint8_t* major, uint8_t* minor) {
    auto it = obj.find("revision");
    if (it == obj.end() || it->is_null()) return true;
    std::string p = Join(path, "revision");
    if (!it->is_string()) return Fail(p, "must be a text like \"1.25\"");
    const std::string& s = it->get_ref<const std::string&>();
    size_t dot = s.find('.');
    // Requires one to three characters before the first dot and exactly two after it: "1.25" has
    // the dot at 1 and size 4, while "1.2" and "1.2.5" fail on the size.
    if (dot == std::string::npos || dot == 0 || dot > 3 || s.size() != dot + 3)
      return Fail(p, "must be a text like \"1.25\"");
    unsigned m = 0;
    for (size_t i = 0; i < dot; ++i) {
      if (s[i] < '0' || s[i] > '9') return Fail(p, "must be a text like \"1.25\"");
      m = m * 10 + unsigned(s[i] - '0');
    }
    // EncodeList and EncodeSupply set bit 7 of the major byte as a flag, so the number itself has
    // seven bits.
    if (m > 127) return Fail(p, "major number must be at most 127");
    // The two digits go into separate half-bytes, so ".25" is stored as 0x25, not as 25.
    char a = s[dot + 1], b = s[dot + 2];
    if (a < '0' || a > '9' || b < '0' || b > '9') return Fail(p, "must be a text like \"1.25\"");
    *major = uint8_t(m);
    *minor = uint8_t((a - '0') << 4 | (b - '0'));
    return true;
  }

  // The count is an upper limit; a shorter array is accepted and not filled up. An empty array
  // still sets *has, so the record then exists without texts, whereas a missing or null field
  // leaves *has alone.
  bool Strings(const json& obj, const char* key, const std::string& path, size_t count, bool* has,
               std::vector<std::string>* out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    std::string p = Join(path, key);
    if (!it->is_array()) return Fail(p, "must be an array of texts");
    if (it->size() > count) return Fail(p, "holds at most " + std::to_string(count) + " strings");
    out->clear();
    for (size_t i = 0; i < it->size(); ++i) {
      std::string s;
      // This limits a single text. Whether all of them fit the text area together is checked by
      // Unit and Supply, once the list is complete.
      if (!Text((*it)[i], At(p, i), 255, &s)) return false;
      out->push_back(s);
    }
    *has = true;
    return true;
  }

  // The three numbers are optional one by one; those not given keep the caller's values.
  bool Level(const json& obj, const char* key, const std::string& path, uint8_t* value,
             uint8_t* degraded, uint8_t* failed) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    std::string p = Join(path, key);
    if (!Object(*it, p, {"value", "degraded", "failed"})) return false;
    return Field(*it, "value", p, 0, 255, value, false) &&
           Field(*it, "degraded", p, 0, 255, degraded, false) &&
           Field(*it, "failed", p, 0, 255, failed, false);
  }

  // Starts from a rule that matches any call of this op, always fires and returns
  // SIM_STATUS_TIMEOUT; the fields given then narrow it. An empty object is therefore a valid
  // rule. Status 0 is refused because it would mean success.
  bool Fault(const json& j, const std::string& path, uint32_t op, SimFault* f) {
    if (!Object(j, path, {"kind", "index", "address", "status", "skip", "times"})) return false;
    *f = SimFault{op, SIM_ANY, SIM_ANY, SIM_ANY, SIM_STATUS_TIMEOUT, 0, 0};
    return Field(j, "kind", path, 1, 11, &f->kind, false) &&
           Field(j, "index", path, 0, 0xFFFF, &f->index, false) &&
           Field(j, "address", path, 0, 0xFFFF, &f->address, false) &&
           Field(j, "status", path, 1, 0xFFFFFFFFu, &f->status, false) &&
           Field(j, "skip", path, 0, 0xFFFFFFFFu, &f->skip, false) &&
           Field(j, "times", path, 0, 0xFFFFFFFFu, &f->times, false);
  }

  bool Faults(const json& j, const std::string& path, sim::Faults* f) {
    if (!Object(j, path,
                {"latencyMs", "failureRate", "seed", "failStatus", "failReads", "failWrites",
                 "failStart"}))
      return false;
    if (!Field(j, "latencyMs", path, 0, 600000, &f->latencyMs, false)) return false;
    if (auto it = j.find("failureRate"); it != j.end() && !it->is_null()) {
      if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 1)
        return Fail(Join(path, "failureRate"), "must be a number from 0 to 1");
      f->rate = it->get<double>();
    }
    if (!Field(j, "seed", path, 0, UINT64_MAX, &f->seed, false)) return false;
    if (!Field(j, "failStatus", path, 1, 0xFFFFFFFFu, &f->rateStatus, false)) return false;
    // Both lists are read by the same loop, and the fifth letter of the key, R or W, selects the
    // op of the rule. Rules are appended in document order, which matters because the first match
    // decides.
    for (const char* key : {"failReads", "failWrites"}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      std::string p = Join(path, key);
      if (!it->is_array()) return Fail(p, "must be an array");
      for (size_t i = 0; i < it->size(); ++i) {
        FaultRule r;
        if (!Fault((*it)[i], At(p, i), key[4] == 'R' ? SIM_FAULT_READ : SIM_FAULT_WRITE, &r.rule))
          return false;
        f->rules.push_back(r);
      }
    }
    if (auto it = j.find("failStart"); it != j.end() && !it->is_null()) {
      std::string p = Join(path, "failStart");
      if (!Object(*it, p, {"status", "times"})) return false;
      // The presence of failStart is what switches the failure on, since start_dispatch_client
      // tests startStatus for non-zero; even an empty object does it. With times 2, two starts
      // fail, the second one clears the status, and the third goes through.
      f->startStatus = SIM_STATUS_TIMEOUT;
      if (!Field(*it, "status", p, 1, 0xFFFFFFFFu, &f->startStatus, false) ||
          !Field(*it, "times", p, 0, 0xFFFFFFFFu, &f->startTimes, false))
        return false;
    }
    return true;
  }

  // Reads one unit's records. The texts are read before chassis, because the chassis check needs
  // to know whether there is a text5 record.
  bool Unit(const json& j, const std::string& path, Role role, sim::Unit* u) {
    if (!Object(j, path, {"index", "text5", "text7", "fru", "chassis"})) return false;
    if (!Field(j, "index", path, 0, 0xFFFF, &u->index, true)) return false;
    // For a power enclosure EncodeRead answers DK_TEXT7 at these indexes from the supply in bay
    // index - 12, so a unit's own text7 there could not be read.
    if (role == Role::Power && u->index >= 13 && u->index <= 18)
      return Fail(Join(path, "index"),
                  "13 to 18 are the texts of the supply bays (supplies[].text7)");
    if (!Strings(j, "text5", path, 5, &u->hasText5, &u->text5) ||
        !Strings(j, "text7", path, 7, &u->hasText7, &u->text7) ||
        !Strings(j, "fru", path, 7, &u->hasFru, &u->fru))
      return false;
    // EncodeRead passes these numbers on with the text5 record alone, so they are refused on a
    // unit without one.
    if (auto it = j.find("chassis"); it != j.end() && !it->is_null()) {
      std::string p = Join(path, "chassis");
      if (!it->is_array() || it->size() != 3) return Fail(p, "must be an array of three numbers");
      if (!u->hasText5)
        return Fail(p, "belongs to the text5 record, which this unit does not have");
      for (size_t i = 0; i < 3; ++i) {
        uint64_t v = 0;
        if (!UInt((*it)[i], At(p, i), 0xFFFF, &v)) return false;
        u->chassis[i] = uint16_t(v);
      }
      u->hasChassis = true;
    }
    // Such a unit would answer SIM_STATUS_NOT_FOUND for all three kinds, as if it were not
    // described at all.
    if (!u->hasText5 && !u->hasText7 && !u->hasFru)
      return Fail(path, "has none of text5, text7, fru");
    // Each string left out counts as one byte more: a text5 with two strings adds 5 - 2 = 3. The
    // subtraction cannot go below zero, as Strings has already refused longer lists.
    if (u->hasText5 &&
        StringsFootprint(u->text5, u->hasChassis) + (5 - u->text5.size()) > kTextArea)
      return Fail(Join(path, "text5"), "strings do not fit the 256-byte text area");
    if (u->hasText7 && StringsFootprint(u->text7, false) + (7 - u->text7.size()) > kTextArea)
      return Fail(Join(path, "text7"), "strings do not fit the 256-byte text area");
    if (u->hasFru && StringsFootprint(u->fru, false) + (7 - u->fru.size()) > kTextArea)
      return Fail(Join(path, "fru"), "strings do not fit the 256-byte text area");
    return true;
  }

  // The bay comes first because the limit check and the default id depend on it. The defaults are
  // then set before the optional fields are read over them.
  bool Supply(const json& j, const std::string& path, int bays, sim::Supply* s) {
    if (!Object(j, path,
                {"bay", "present", "id", "valueA", "valueB", "factor", "levelA", "levelB", "failed",
                 "degraded", "revision", "text7"}))
      return false;
    if (!Field(j, "bay", path, 1, 6, &s->bay, true)) return false;
    // Two limits apply: 6, the highest supply index EncodeRead accepts, and the enclosure's own
    // bay count, which may be smaller.
    if (s->bay > bays)
      return Fail(Join(path, "bay"), "beyond the enclosure's " + std::to_string(bays) + " bays");
    // The supply in bay 2 gets 0x5002 by default. The id must not be 0, because a zero id in the
    // summary stands for an empty bay.
    s->id = uint16_t(0x5000 + s->bay);
    s->revisionMajor = 1;
    s->revisionMinor = 0x00;
    // The || chain stops at the first refusal. The limit 0xFFFFFF on valueA and valueB matches the
    // three bytes EncodeSupply writes for them.
    if (!Bool(j, "present", path, &s->present) || !Field(j, "id", path, 1, 0xFFFF, &s->id, false) ||
        !Field(j, "valueA", path, 0, 0xFFFFFF, &s->valueA, false) ||
        !Field(j, "valueB", path, 0, 0xFFFFFF, &s->valueB, false) ||
        !Field(j, "factor", path, 0, 0xFFFF, &s->factor, false) ||
        !Level(j, "levelA", path, &s->levelA, &s->levelADegraded, &s->levelAFailed) ||
        !Level(j, "levelB", path, &s->levelB, &s->levelBDegraded, &s->levelBFailed) ||
        !Bool(j, "failed", path, &s->failed) || !Bool(j, "degraded", path, &s->degraded) ||
        !Revision(j, path, &s->revisionMajor, &s->revisionMinor) ||
        !Strings(j, "text7", path, 7, &s->hasText7, &s->text7))
      return false;
    if (s->hasText7 && StringsFootprint(s->text7, false) + (7 - s->text7.size()) > kTextArea)
      return Fail(Join(path, "text7"), "strings do not fit the 256-byte text area");
    return true;
  }

  bool Blade(const json& j, const std::string& path, int bays, sim::Blade* b) {
    if (!Object(j, path, {"bay", "busAddress", "present"})) return false;
    if (!Field(j, "bay", path, 1, 15, &b->bay, true)) return false;
    if (b->bay > bays)
      return Fail(Join(path, "bay"), "beyond the enclosure's " + std::to_string(bays) + " bays");
    // Gives even addresses upwards from 0xB0: bay 1 gets 0xB0, bay 3 gets 0xB4, and bay 15 gets
    // 0xCC, still within a byte. An address given in the description may not be 0, which the
    // summary uses for an empty bay.
    b->busAddress = uint8_t(0xB0 + 2 * (b->bay - 1));
    return Field(j, "busAddress", path, 1, 0xFF, &b->busAddress, false) &&
           Bool(j, "present", path, &b->present);
  }

  // Expects a freshly constructed *e and may leave it half filled on failure. Role is read first,
  // since the default bay count, the allowed fields and the unit indexes depend on it. The link
  // addresses are also handed back in links, because their targets may come later in the document;
  // Rack checks them at the end.
  bool Enclosure(const json& j, const std::string& path, sim::Enclosure* e, uint16_t links[2]) {
    if (!Object(j, path,
                {"address", "typeCode", "group", "name", "revision", "links", "role", "present",
                 "attributes", "bays", "blades", "fusesBlown", "networkLinks", "powerStatus",
                 "supplies", "units"}))
      return false;
    auto role = j.find("role");
    if (role == j.end() || !role->is_string())
      return Fail(Join(path, "role"), "must be \"server\", \"power\" or \"other\"");
    const std::string& r = role->get_ref<const std::string&>();
    if (r == "server")
      e->role = Role::Server;
    else if (r == "power")
      e->role = Role::Power;
    else if (r == "other")
      e->role = Role::Other;
    else
      return Fail(Join(path, "role"), "must be \"server\", \"power\" or \"other\"");

    // Address 0 is refused because EncodeRead uses it for the bus itself, when the enclosure list
    // is asked for.
    if (!Field(j, "address", path, 1, 0xFFFF, &e->address, true) ||
        !Field(j, "typeCode", path, 0, 0xFFFF, &e->typeCode, true) ||
        !Field(j, "group", path, 0, 0xFF, &e->group, true))
      return false;
    auto name = j.find("name");
    if (name == j.end()) return Fail(Join(path, "name"), "is required");
    // Sixteen characters fill the name field of a list entry completely, with no NUL after them;
    // one more would run into the next entry.
    if (!Text(*name, Join(path, "name"), 16, &e->name)) return false;
    e->revisionMajor = 1;
    e->revisionMinor = 0;
    if (!Revision(j, path, &e->revisionMajor, &e->revisionMinor) ||
        !Bool(j, "present", path, &e->present))
      return false;

    // Zero means no link. A null in the array skips its place, so [null, "0x30"] sets link2 and
    // leaves link1 at 0.
    links[0] = links[1] = 0;
    if (auto it = j.find("links"); it != j.end() && !it->is_null()) {
      std::string p = Join(path, "links");
      if (!it->is_array() || it->size() > 2)
        return Fail(p, "must be an array of at most two addresses");
      for (size_t i = 0; i < it->size(); ++i) {
        if ((*it)[i].is_null()) continue;
        uint64_t v = 0;
        if (!UInt((*it)[i], At(p, i), 0xFFFF, &v)) return false;
        links[i] = uint16_t(v);
      }
    }
    e->link1 = links[0];
    e->link2 = links[1];

    if (auto it = j.find("attributes"); it != j.end() && !it->is_null()) {
      std::string p = Join(path, "attributes");
      if (!Object(*it, p, {"2", "3", "4", "5", "6"})) return false;
      // Attributes 2 to 5 are stored at positions 0 to 3. The limit of one less than
      // kAttributeText leaves room for the NUL that ends the text in a read.
      for (int n = 2; n <= 5; ++n) {
        auto a = it->find(std::to_string(n));
        if (a != it->end() &&
            !Text(*a, Join(p, std::to_string(n)), kAttributeText - 1, &e->attributes[n - 2]))
          return false;
      }
      // Attribute 6 is the enclosure's switch, kept as a flag and not as text. When it is not
      // given, the flag keeps its initial value.
      if (auto a = it->find("6"); a != it->end()) {
        if (a->is_boolean())
          e->on = a->get<bool>();
        else if (a->is_string() && *a == "on")
          e->on = true;
        else if (a->is_string() && *a == "off")
          e->on = false;
        else
          return Fail(Join(p, "6"), "must be true, false, \"on\" or \"off\"");
      }
    }

    // Must be settled before blades and supplies are read, as both are checked against it.
    e->bays = e->role == Role::Server ? 8 : e->role == Role::Power ? 6 : 0;
    if (!Field(j, "bays", path, 0, kSummaryBays, &e->bays, false)) return false;

    // Tests for the name alone, so even a null value is refused on the wrong role. The blocks
    // below rely on this and do not check the role again.
    auto only = [&](const char* key, Role need, const char* what) {
      if (j.contains(key) && e->role != need)
        return Fail(Join(path, key), std::string("only ") + what);
      return true;
    };
    if (!only("blades", Role::Server, "a server enclosure has blades") ||
        !only("fusesBlown", Role::Server, "a server enclosure has fuses") ||
        !only("networkLinks", Role::Server, "a server enclosure has network sides") ||
        !only("powerStatus", Role::Power, "a power enclosure has a power status") ||
        !only("supplies", Role::Power, "a power enclosure has supplies"))
      return false;

    if (auto it = j.find("blades"); it != j.end()) {
      std::string p = Join(path, "blades");
      if (!it->is_array()) return Fail(p, "must be an array");
      for (size_t i = 0; i < it->size(); ++i) {
        sim::Blade b;
        if (!Blade((*it)[i], At(p, i), e->bays, &b)) return false;
        // Checked before the blade is added, or it would find itself. BladeAt returns the first
        // match, so a second entry for the bay could not be reached.
        if (e->BladeAt(b.bay) != nullptr)
          return Fail(At(p, i) + ".bay", "bay " + std::to_string(b.bay) + " twice");
        e->blades.push_back(b);
      }
    }
    if (auto it = j.find("fusesBlown"); it != j.end()) {
      std::string p = Join(path, "fusesBlown");
      if (!it->is_array()) return Fail(p, "must be an array of fuse numbers 1 to 20");
      for (size_t i = 0; i < it->size(); ++i) {
        uint64_t v = 0;
        if (!UInt((*it)[i], At(p, i), 20, &v)) return false;
        if (v < 1) return Fail(At(p, i), "must be 1 to 20");
        // Fuse n is bit n - 1: fuse 17 sets bit 16, which EncodeEnclosureStatus shows as bit 0 of
        // byte 17. Naming a fuse twice changes nothing.
        e->fusesBlown |= 1u << (v - 1);
      }
    }
    // Both sides are set to true when the field is missing altogether. If it is there but names
    // one side, the other keeps the initial value of sim::Enclosure. powerStatus and its byte15
    // default work the same way.
    if (auto it = j.find("networkLinks"); it != j.end()) {
      std::string p = Join(path, "networkLinks");
      if (!Object(*it, p, {"A", "B"}) || !Bool(*it, "A", p, &e->networkLinkA) ||
          !Bool(*it, "B", p, &e->networkLinkB))
        return false;
    } else if (e->role == Role::Server) {
      e->networkLinkA = e->networkLinkB = true;
    }
    if (auto it = j.find("powerStatus"); it != j.end()) {
      std::string p = Join(path, "powerStatus");
      if (!Object(*it, p, {"byte15", "byte16"}) ||
          !Field(*it, "byte15", p, 0, 0xFF, &e->powerByte15, false) ||
          !Field(*it, "byte16", p, 0, 0xFF, &e->powerByte16, false))
        return false;
    } else if (e->role == Role::Power) {
      e->powerByte15 = 0x01;
    }
    if (auto it = j.find("supplies"); it != j.end()) {
      std::string p = Join(path, "supplies");
      if (!it->is_array()) return Fail(p, "must be an array");
      for (size_t i = 0; i < it->size(); ++i) {
        sim::Supply s;
        if (!Supply((*it)[i], At(p, i), e->bays, &s)) return false;
        // One entry per bay, since SupplyAt is how EncodeRead gets from an index to a supply.
        if (e->SupplyAt(s.bay) != nullptr)
          return Fail(At(p, i) + ".bay", "bay " + std::to_string(s.bay) + " twice");
        e->supplies.push_back(s);
      }
    }
    // Units are accepted for all three roles; the role is passed on for the indexes reserved in a
    // power enclosure.
    if (auto it = j.find("units"); it != j.end()) {
      std::string p = Join(path, "units");
      if (!it->is_array()) return Fail(p, "must be an array");
      for (size_t i = 0; i < it->size(); ++i) {
        sim::Unit u;
        if (!Unit((*it)[i], At(p, i), e->role, &u)) return false;
        if (e->UnitAt(u.index) != nullptr)
          return Fail(At(p, i) + ".index", "unit " + std::to_string(u.index) + " twice");
        e->units.push_back(u);
      }
    }
    return true;
  }

  // Works in two passes: first the enclosures one by one, then the checks that compare them with
  // each other. *rack must be empty at the start, because enclosures are appended and looked up in
  // it.
  bool Rack(const json& j, sim::Rack* rack) {
    // Object would refuse this too, but with an empty path; "(top)" gives the message a place to
    // name.
    if (!j.is_object()) return Fail("(top)", "must be an object");
    if (!Object(j, "", {"self", "enclosures", "faults"})) return false;
    auto encs = j.find("enclosures");
    if (encs == j.end() || !encs->is_array() || encs->empty())
      return Fail("enclosures", "must be a non-empty array");
    // EncodeList stops at kListEntries, so further enclosures would be left out of the list
    // without notice.
    if (encs->size() > kListEntries)
      return Fail("enclosures", "at most 12 enclosures fit the enclosure list");
    std::vector<std::array<uint16_t, 2>> links;
    for (size_t i = 0; i < encs->size(); ++i) {
      sim::Enclosure e;
      uint16_t l[2];
      std::string p = At("enclosures", i);
      if (!Enclosure((*encs)[i], p, &e, l)) return false;
      if (rack->Find(e.address) != nullptr)
        return Fail(p + ".address", "address " + Hex4(e.address) + " twice");
      rack->enclosures.push_back(e);
      links.push_back({l[0], l[1]});
    }
    // A link may point to an enclosure further down the document, so links are checked once all
    // are known. The target need not be present.
    for (size_t i = 0; i < rack->enclosures.size(); ++i) {
      const auto& e = rack->enclosures[i];
      for (size_t k = 0; k < 2; ++k) {
        uint16_t a = links[i][k];
        if (a == 0) continue;
        std::string p = At(At("enclosures", i) + ".links", k);
        if (a == e.address) return Fail(p, "an enclosure does not link to itself");
        if (rack->Find(a) == nullptr) return Fail(p, "no enclosure has the address " + Hex4(a));
      }
      // is_server_enclosure is asked with a type code and no address, so a shared code would make
      // this enclosure count as a server.
      if (e.role != Role::Server) {
        for (size_t k = 0; k < rack->enclosures.size(); ++k)
          if (rack->enclosures[k].role == Role::Server &&
              rack->enclosures[k].typeCode == e.typeCode)
            return Fail(At("enclosures", i) + ".typeCode",
                        Hex4(e.typeCode) + " is the type code of a server enclosure (enclosures[" +
                            std::to_string(k) + "])");
      }
    }
    auto self = j.find("self");
    if (self == j.end()) return Fail("self", "is required");
    if (!Object(*self, "self", {"enclosure", "busAddress"}) ||
        !Field(*self, "enclosure", "self", 1, 0xFFFF, &rack->selfEnclosure, true) ||
        !Field(*self, "busAddress", "self", 0, 0xFF, &rack->selfBusAddress, true))
      return false;
    // The agent's own enclosure has to be a described server enclosure; its present flag is not
    // looked at. The pointer goes into rack->enclosures and is used for this check only.
    const sim::Enclosure* own = rack->Find(rack->selfEnclosure);
    if (own == nullptr || own->role != Role::Server)
      return Fail("self.enclosure",
                  "no server enclosure has the address " + Hex4(rack->selfEnclosure));
    if (auto it = j.find("faults"); it != j.end() && !it->is_null())
      if (!Faults(*it, "faults", &rack->faults)) return false;
    return true;
  }
};

}  // namespace

// What the parser's callback throws for a description nested too deep.
struct DepthRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The path of the value the parser is at, for errors the parser itself throws (a number
// out of range): kept from its callback, which sees every key and value as it goes.
class ParsePath {
 public:
  bool Event(int depth, json::parse_event_t event, json& parsed) {
    (void)depth;
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // No rack needs more; deeper is refused before it costs the parser's memory.
        if (frames_.size() >= kMaxRackDepth)
          throw DepthRefused("nested deeper than " + std::to_string(kMaxRackDepth) + " levels");
        Begin(event == json::parse_event_t::array_start);
        break;
      case json::parse_event_t::key:
        if (!frames_.empty() && parsed.is_string()) frames_.back().key = parsed.get<std::string>();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        EndValue();
        break;
      case json::parse_event_t::value:
        EndValue();
        break;
    }
    return true;
  }

  // In an array, the number of finished elements is the index of the current one. Frames with key
  // "enclosures", count 1 and key "address" give "enclosures[1].address".
  std::string Path() const {
    std::string path;
    for (const Frame& f : frames_) {
      if (f.array)
        path += "[" + std::to_string(f.count) + "]";
      else if (!f.key.empty())
        path += (path.empty() ? "" : ".") + f.key;
    }
    return path.empty() ? "(top level)" : path;
  }

 private:
  struct Frame {
    bool array;
    size_t count = 0;
    std::string key;
  };
  void Begin(bool array) { frames_.push_back(Frame{array, 0, std::string()}); }
  // Counts in arrays only; in an object the key tells the place. With no frame open, the value was
  // the whole document.
  void EndValue() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().count;
  }
  // Outermost container first, the order in which Path joins them.
  std::vector<Frame> frames_;
};

bool ParseRack(const std::string& text, Rack* rack, std::string* error) {
  // Any exception of the parser or the reader refuses the description; none leaves here.
  try {
    json j;
    ParsePath where;
    try {
      j = json::parse(text, [&where](int depth, json::parse_event_t event, json& parsed) {
        return where.Event(depth, event, parsed);
      });
    } catch (const json::parse_error& e) {
      *error = std::string("(syntax): ") + e.what();
      return false;
    } catch (const json::exception& e) {
      *error = where.Path() + ": " + e.what();
      return false;
    } catch (const DepthRefused& e) {
      *error = where.Path() + ": " + e.what();
      return false;
    }
    Reader reader;
    Rack parsed;
    if (!reader.Rack(j, &parsed)) {
      *error = reader.error;
      return false;
    }
    parsed.faults.rngState = parsed.faults.seed;
    *rack = std::move(parsed);
    error->clear();
    return true;
  } catch (const std::exception& e) {
    *error = std::string("(description): cannot be read: ") + e.what();
    return false;
  }
}

}  // namespace sim
