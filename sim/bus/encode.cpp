// The bytes of each data kind, made from the rack's present state at every read, so
// that a read always agrees with the alerts and writes before it.
//
// Every record but the enclosure list starts with the same header: byte 0 the command,
// byte 1 the data kind, bytes 2-3 the enclosure's bus address and bytes 4-5 the index
// (little-endian). The agent does not interpret it; a write of attribute 6 must carry it
// back unchanged. The enclosure and power-enclosure status also show the switch
// (attribute 6) in byte 6. Everything not named here is zero.
#include <cstring>

#include "sim_internal.h"

namespace sim {
namespace {

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put24(uint8_t* p, uint32_t v) {
  Put16(p, v);
  p[2] = uint8_t(v >> 16);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

void Header(uint8_t* out, uint32_t kind, uint16_t address, uint32_t index) {
  out[0] = uint8_t(KindCommand(kind));
  out[1] = uint8_t(kind);
  Put16(out + 2, address);
  Put16(out + 4, index);
}

void EncodeList(Rack& rack, uint8_t* out) {
  out[0] = 0x44;
  out[1] = DK_ENCLOSURE_LIST;
  int32_t count = 0;
  for (const auto& e : rack.enclosures) {
    if (!e.present || count == int32_t(kListEntries)) continue;
    uint8_t* p = out + 16 + 32 * count;
    p[0] = uint8_t(count);
    p[1] = uint8_t(e.role == Role::Server ? 1 : e.role == Role::Power ? 2 : 3);
    Put16(p + 5, e.typeCode);
    Put16(p + 7, e.address);
    Put16(p + 9, e.link2);
    Put16(p + 11, e.link1);
    p[13] = uint8_t(0x80 | e.revisionMajor);  // bit 7: revision known
    p[14] = e.revisionMinor;
    p[15] = e.group;
    std::memcpy(p + 16, e.name.data(), e.name.size());  // at most 16, NUL-padded
    ++count;
  }
  Put32(out + 12, uint32_t(count));
}

// Bay entry: the occupant's 16-bit id (non-zero when occupied), byte 2 bit 0 powered,
// byte 3 the occupant's fault bits.
void EncodeSummary(const Enclosure& e, uint8_t* out) {
  Header(out, DK_SUMMARY, e.address, 0);
  Put32(out + 12, uint32_t(e.bays));
  for (const auto& b : e.blades) {
    if (!b.present) continue;
    uint8_t* p = out + 19 + 5 * (b.bay - 1);
    Put16(p, b.busAddress);
    p[2] = e.on ? 1 : 0;
    p[3] = b.faults;
  }
  for (const auto& s : e.supplies) {
    if (!s.present) continue;
    uint8_t* p = out + 19 + 5 * (s.bay - 1);
    Put16(p, s.id);
    p[2] = (e.on && !s.failed) ? 1 : 0;
    p[3] = uint8_t((s.failed ? 0x04 : 0) | (s.degraded ? 0x40 : 0));
  }
}

void EncodeSupply(const Enclosure& e, Supply& s, uint8_t* out) {
  Header(out, DK_SUPPLY_STATUS, e.address, uint32_t(s.bay));
  out[6] = e.on ? 1 : 0;
  Put24(out + 13, s.failed ? 0 : s.valueB);
  Put24(out + 16, s.failed ? 0 : s.valueA);
  Put16(out + 22, s.factor);
  out[24] = s.levelA;
  out[25] = s.levelADegraded;
  out[26] = s.levelAFailed;
  out[27] = s.levelB;
  out[28] = s.levelBDegraded;
  out[29] = s.levelBFailed;
  out[30] = uint8_t((s.failed ? 0x04 : 0) | (s.degraded ? 0x40 : 0));
  if (s.settleReads > 0) {
    out[30] = 0x80;  // still initialising after being put in
    --s.settleReads;
  }
  out[31] = uint8_t(0x80 | s.revisionMajor);
  out[32] = s.revisionMinor;
}

void EncodeEnclosureStatus(const Enclosure& e, uint8_t* out) {
  Header(out, DK_ENCLOSURE_STATUS, e.address, 0);
  out[6] = e.on ? 1 : 0;
  out[15] = uint8_t(e.fusesBlown);              // fuses 1-8: blade slots, fuse A
  out[16] = uint8_t(e.fusesBlown >> 8);         // fuses 9-16: blade slots, fuse B
  out[17] = uint8_t((e.fusesBlown >> 16) & 3);  // fuses 17, 18: network side B
  out[18] = uint8_t((e.fusesBlown >> 18) & 3);  // fuses 19, 20: network side A
  out[19] = uint8_t((e.networkLinkB ? 1 : 0) | (e.networkLinkA ? 2 : 0));
}

void EncodePowerStatus(const Enclosure& e, uint8_t* out) {
  Header(out, DK_POWER_STATUS, e.address, 0);
  out[6] = e.on ? 1 : 0;
  out[15] = e.powerByte15;
  out[16] = e.powerByte16;
}

bool EncodeText(const Enclosure& e, uint32_t kind, uint32_t index,
                const std::vector<std::string>& strings, const uint16_t* chassis, uint8_t* out) {
  Header(out, kind, e.address, index);
  size_t text = kind == DK_FRU ? kFruTextOffset : kTextAreaOffset;
  return EncodeStrings(strings, kind == DK_TEXT5 ? 5 : 7, chassis, out + text,
                       out + text + kTextArea);
}

}  // namespace

uint32_t KindCommand(uint32_t kind) {
  switch (kind) {
    case DK_ENCLOSURE_LIST:
    case DK_SUMMARY:
      return 0x44;
    case DK_SUPPLY_STATUS:
    case DK_POWER_STATUS:
    case DK_ENCLOSURE_STATUS:
      return 0x48;
    case DK_TEXT7:
      return 0x50;
    case DK_TEXT5:
      return 0x43;
    case DK_FRU:
      return 0x42;
    case DK_ATTRIBUTE:
      return 0x53;
    default:
      return 0;
  }
}

void AttributeHeader(uint16_t address, uint32_t index, uint8_t* out12) {
  std::memset(out12, 0, 12);
  Header(out12, DK_ATTRIBUTE, address, index);
}

uint32_t EncodeRead(Rack& rack, uint32_t address, uint32_t index, uint32_t kind, uint8_t* out) {
  std::memset(out, 0, BusKindSize(kind));
  if (kind == DK_ENCLOSURE_LIST) {
    if (address != 0)
      return SIM_STATUS_INVALID_PARAMETER;  // the list is asked of the bus, address 0
    if (index != 0) return SIM_STATUS_NOT_FOUND;
    EncodeList(rack, out);
    return 0;
  }
  if (address == 0 || address > 0xFFFF) return SIM_STATUS_NO_DEVICE;
  Enclosure* e = rack.FindPresent(uint16_t(address));
  if (e == nullptr) return SIM_STATUS_NO_DEVICE;
  switch (kind) {
    case DK_SUMMARY:
      if (index != 0) return SIM_STATUS_NOT_FOUND;
      EncodeSummary(*e, out);
      return 0;
    case DK_SUPPLY_STATUS: {
      Supply* s =
          (e->role == Role::Power && index >= 1 && index <= 6) ? e->SupplyAt(int(index)) : nullptr;
      if (s == nullptr || !s->present) return SIM_STATUS_NOT_FOUND;
      EncodeSupply(*e, *s, out);
      return 0;
    }
    case DK_POWER_STATUS:
      if (e->role != Role::Power || index != 0) return SIM_STATUS_NOT_FOUND;
      EncodePowerStatus(*e, out);
      return 0;
    case DK_ENCLOSURE_STATUS:
      if (e->role != Role::Server || index != 0) return SIM_STATUS_NOT_FOUND;
      EncodeEnclosureStatus(*e, out);
      return 0;
    case DK_TEXT7:
      if (e->role == Role::Power && index >= 13 && index <= 18) {
        const Supply* s = e->SupplyAt(int(index - 12));
        if (s == nullptr || !s->present || !s->hasText7) return SIM_STATUS_NOT_FOUND;
        return EncodeText(*e, kind, index, s->text7, nullptr, out) ? 0 : SIM_STATUS_INVALID_DATA;
      }
      [[fallthrough]];
    case DK_TEXT5:
    case DK_FRU: {
      // A removed network connector answers for none of its unit's records.
      if (e->role == Role::Server &&
          ((index == 5 && !e->networkBPresent) || (index == 6 && !e->networkAPresent)))
        return SIM_STATUS_NOT_FOUND;
      const Unit* u = index <= 0xFFFF ? e->UnitAt(index) : nullptr;
      if (u == nullptr) return SIM_STATUS_NOT_FOUND;
      bool has = kind == DK_TEXT7 ? u->hasText7 : kind == DK_TEXT5 ? u->hasText5 : u->hasFru;
      if (!has) return SIM_STATUS_NOT_FOUND;
      const auto& strings = kind == DK_TEXT7 ? u->text7 : kind == DK_TEXT5 ? u->text5 : u->fru;
      const uint16_t* chassis = (kind == DK_TEXT5 && u->hasChassis) ? u->chassis : nullptr;
      return EncodeText(*e, kind, index, strings, chassis, out) ? 0 : SIM_STATUS_INVALID_DATA;
    }
    case DK_ATTRIBUTE:
      if (index < 2 || index > 6) return SIM_STATUS_NOT_FOUND;
      AttributeHeader(e->address, index, out);
      if (index == 6) {
        out[12] = e->on ? 1 : 0;
      } else {
        const std::string& t = e->attributes[index - 2];
        std::memcpy(out + 12, t.data(), t.size());  // at most 99: a NUL follows
      }
      return 0;
    default:
      return SIM_STATUS_INVALID_PARAMETER;
  }
}

}  // namespace sim
