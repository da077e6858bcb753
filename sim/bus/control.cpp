// Control commands, shared by the control socket and sim_command: named events that
// change the simulated rack and send the alert that reports the change (the state
// changes first, so a read made on the alert already agrees with it), raw alerts, and
// the fault controls. One command per line; the reply starts with "ok" or "error: ".
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

#include "control_commands.h"
#include "sim_internal.h"

namespace sim {
namespace {

// Alert kinds and the event codes the agent decodes.
constexpr uint8_t kPowerAlert = 11, kBladeAlert = 14, kEnclosureAlert = 34;
// Codes repeat between alert kinds: 6 is state A in a power alert and state B in an enclosure
// alert, 9 is flag 1 in one and an enclosure's return in the other. Kind and code must be set
// together.
constexpr uint8_t kSupplyStatusEvent = 1, kSupplyRemovedEvent = 4, kSupplyInsertedEvent = 5,
                  kPowerStateAEvent = 6, kSupplyStateEvent = 8, kPowerFlag1Event = 9;
constexpr uint8_t kBladeAlertEvent = 5, kBladeAlertDetail = 14;
// These codes go with kEnclosureAlert, whatever part of the enclosure they report on.
constexpr uint8_t kBladeFaultEvent = 1, kBladeTrapEvent = 2, kFuseEvent = 3, kPowerStateBEvent = 6,
                  kEnclosureAlertEvent = 7, kPowerFlag2Event = 8, kEnclosureBackEvent = 9,
                  kEnclosureGoneEvent = 10, kTextChangedEvent = 11, kPowerFlag3Event = 12,
                  kPowerFlag45Event = 13, kPresentEvent = 19, kRemovedEvent = 20,
                  kEnclosureResetEvent = 21;
constexpr uint8_t kPresenceDetailBlade = 14;  // events 19 and 20: the blade, not a connector
// Event states: 15 failed, 9 degraded, anything else ok; above 6 raises a flag.
constexpr uint8_t kStateOk = 2, kStateRaised = 7, kStateDegraded = 9, kStateFailed = 15;
// Power status bytes: byte 15 bit 0 clear is state B 2; byte 16 bits 0x12 are state A 2.
constexpr uint8_t kStateBBit = 0x01, kStateABits = 0x12;

// A command line both as words and as typed. Commands that take free text need the second form,
// because the words have lost the spacing between them.
struct Args {
  std::vector<std::string> words;
  std::vector<size_t> starts;  // offset of each word in the line
  std::string line;

  // The rest of the line from word i on, as typed.
  std::string Rest(size_t i) const {
    // The text runs from the word's own offset, so blanks inside it survive. Past the last word it
    // is empty, which lets a text command clear its attribute.
    return i < words.size() ? line.substr(starts[i]) : std::string();
  }
};

// Cuts the line at blanks and tabs after removing them, and a carriage return, from its end. The
// offsets in starts refer to this trimmed line, so words and starts must grow together.
Args Split(const std::string& line) {
  Args a;
  a.line = line;
  while (!a.line.empty() &&
         (a.line.back() == '\r' || a.line.back() == ' ' || a.line.back() == '\t'))
    a.line.pop_back();
  size_t i = 0;
  while (i < a.line.size()) {
    while (i < a.line.size() && (a.line[i] == ' ' || a.line[i] == '\t')) ++i;
    if (i >= a.line.size()) break;
    size_t start = i;
    while (i < a.line.size() && a.line[i] != ' ' && a.line[i] != '\t') ++i;
    a.words.push_back(a.line.substr(start, i - start));
    a.starts.push_back(start);
  }
  return a;
}

// Accepts plain decimal or 0x hexadecimal digits without sign or blanks. On failure *out keeps its
// value. A bare "0x" is too short for the prefix, is read as decimal and fails at the x.
bool Number(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty()) return false;
  size_t pos = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  uint64_t v = 0;
  for (; pos < s.size(); ++pos) {
    char c = s[pos];
    int d = (c >= '0' && c <= '9')                 ? c - '0'
            : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
    if (d < 0) return false;
    v = v * uint64_t(base) + uint64_t(d);
    // Tested after each digit, so a long number is refused early: with max 65535, "70000" reaches
    // 7000 and fails on its last digit.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

std::string Hex4(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

class Command {
 public:
  Command(State& s, const Args& a, std::string* reply) : s_(s), a_(a), reply_(reply) {}

  uint32_t Error(const std::string& message) {
    *reply_ = "error: " + message + "\n";
    return SIM_STATUS_INVALID_PARAMETER;
  }

  // An enclosure by bus address or by list name.
  Enclosure* Enc(size_t i, std::string* error) {
    if (i >= a_.words.size()) {
      *error = "an enclosure (bus address or name) is missing";
      return nullptr;
    }
    // A word that reads as a number up to 0xFFFF is taken as an address, even if an enclosure has
    // that name. "0x20" and "32" are the same address.
    const std::string& w = a_.words[i];
    uint64_t v = 0;
    if (Number(w, 0xFFFF, &v)) {
      if (Enclosure* e = s_.rack.Find(uint16_t(v))) return e;
      *error = "no enclosure has the address " + Hex4(unsigned(v));
      return nullptr;
    }
    Enclosure* found = nullptr;
    // Goes through the whole list instead of stopping at the first hit, to notice a name used
    // twice. Enclosures that are gone are found too, which enclosure-back needs.
    for (auto& e : s_.rack.enclosures) {
      if (e.name != w) continue;
      if (found != nullptr) {
        *error = "two enclosures are named " + w + "; give the address";
        return nullptr;
      }
      found = &e;
    }
    if (found == nullptr) *error = "no enclosure is named " + w;
    return found;
  }

  bool Int(size_t i, const char* what, uint64_t min, uint64_t max, uint64_t* out,
           std::string* error) {
    // Number enforces the upper bound and the last test the lower one. A value below min has
    // already been stored in *out, so callers must not use it after a false result.
    if (i >= a_.words.size() || !Number(a_.words[i], max, out) || *out < min) {
      *error = std::string(what) + " must be " + std::to_string(min) + " to " + std::to_string(max);
      return false;
    }
    return true;
  }

  // Called after the rack has changed. Without a dispatch client the change stays and the command
  // still succeeds; the reply merely says that no alert went out.
  uint32_t Send(const std::string& what, const AlertBody& body) {
    std::vector<uint8_t> alert = MakeAlert(s_, body);
    // The alert's number and the handler count are taken before the bytes are moved into the
    // queue, because alert must not be read after that.
    unsigned number = alert[7];
    size_t handlers = s_.handlers.size();
    if (QueueAlertLocked(s_, std::move(alert)) != 0) {
      *reply_ = "ok: " + what + "; no dispatch client runs, so no alert was sent\n";
    } else {
      *reply_ = "ok: " + what + "; alert " + std::to_string(number) + " queued for " +
                std::to_string(handlers) + " handler" + (handlers == 1 ? "" : "s") + "\n";
    }
    return 0;
  }

  // supply-* ENC BAY: the supply of that bay of a power enclosure.
  Supply* SupplyArg(Enclosure** enc, std::string* error) {
    Enclosure* e = Enc(1, error);
    if (e == nullptr) return nullptr;
    if (e->role != Role::Power) {
      *error = e->name + " is not a power enclosure";
      return nullptr;
    }
    uint64_t bay = 0;
    if (!Int(2, "the bay", 1, 6, &bay, error)) return nullptr;
    // The bay can be in range and still have no supply. A supply that was pulled is found here, so
    // callers check present themselves.
    Supply* s = e->SupplyAt(int(bay));
    if (s == nullptr) {
      *error = "bay " + std::to_string(bay) + " of " + e->name +
               " has no supply in the rack description";
      return nullptr;
    }
    *enc = e;
    return s;
  }

  // Carries out five commands that differ in name only. The body starts as an ok state with detail
  // 0, and each branch changes just what differs; what is left at the end is supply-ok.
  uint32_t SupplyEvent(const std::string& name) {
    std::string error;
    Enclosure* e = nullptr;
    Supply* s = SupplyArg(&e, &error);
    if (s == nullptr) return Error(error);
    std::string where = "bay " + std::to_string(s->bay) + " of " + e->name;
    AlertBody body{kPowerAlert, 0, kStateOk, e->address, uint8_t(s->bay), 0};
    if (name == "supply-pulled") {
      if (!s->present) return Error("the supply of " + where + " is already out");
      s->present = false;
      body.code = kSupplyRemovedEvent;
      return Send("supply of " + where + " pulled", body);
    }
    if (name == "supply-inserted") {
      if (s->present) return Error("the supply of " + where + " is already in");
      // The settle count is optional and 1 by default. It is checked before the supply is touched,
      // so a bad count leaves the supply out.
      uint64_t settle = 1;
      if (a_.words.size() > 3 && !Int(3, "the settle count", 0, 30, &settle, &error))
        return Error(error);
      s->present = true;
      // A supply put back starts without its old faults, as a replacement would.
      s->failed = s->degraded = false;
      s->settleReads = uint32_t(settle);
      body.code = kSupplyInsertedEvent;
      return Send("supply of " + where + " put back", body);
    }
    // The remaining commands describe a supply that is in its bay; this one test covers failed,
    // degraded and ok.
    if (!s->present) return Error("the supply of " + where + " is out");
    body.code = kSupplyStatusEvent;
    if (name == "supply-failed") {
      s->failed = true;
      body.state = kStateFailed;
      body.detail = 1;
      return Send("supply of " + where + " failed", body);
    }
    if (name == "supply-degraded") {
      s->degraded = true;
      body.state = kStateDegraded;
      body.detail = 1;
      return Send("supply of " + where + " degraded", body);
    }
    // Clears both marks because failed and degraded are kept separately: supply-degraded after
    // supply-failed leaves both set.
    s->failed = s->degraded = false;  // supply-ok
    return Send("supply of " + where + " ok", body);
  }

  uint32_t EnclosureEvent(bool gone) {
    std::string error;
    Enclosure* e = Enc(1, &error);
    if (e == nullptr) return Error(error);
    // present and gone must be equal before the change: an enclosure can go only if it is there
    // and come back only if it is not. So a repeated command sends no second alert.
    if (e->present != gone)
      return Error(e->name + (gone ? " is already gone" : " is already there"));
    e->present = !gone;
    return Send(e->name + (gone ? " gone" : " back"),
                AlertBody{kEnclosureAlert, gone ? kEnclosureGoneEvent : kEnclosureBackEvent,
                          kStateOk, e->address, 0, 0});
  }

  uint32_t BladeFault() {
    std::string error;
    Enclosure* e = Enc(1, &error);
    if (e == nullptr) return Error(error);
    if (e->role != Role::Server) return Error(e->name + " is not a server enclosure");
    uint64_t bay = 0, fault = 0;
    if (!Int(2, "the bay", 1, 15, &bay, &error) || !Int(3, "the fault", 0, 3, &fault, &error))
      return Error(error);
    Blade* b = e->BladeAt(int(bay));
    if (b == nullptr || !b->present)
      return Error("bay " + std::to_string(bay) + " of " + e->name + " holds no blade");
    // Faults add up as bits: fault 2 sets 0x04 and leaves the others. In these commands it is
    // blade-inserted that clears them.
    b->faults = uint8_t(b->faults | (1u << fault));
    return Send("fault " + std::to_string(fault) + " of the blade in bay " + std::to_string(bay) +
                    " of " + e->name,
                AlertBody{kEnclosureAlert, kBladeFaultEvent, kStateFailed, e->address, uint8_t(bay),
                          uint8_t(fault)});
  }

  // Fuses 1-8 are the A fuses of the blade slots (group 14, positions 1-8), 9-16 their
  // B fuses (group 14, positions 17-24), 17-20 those of network sides B and A (group 13,
  // positions 1-4).
  uint32_t FuseEvent(bool blown) {
    std::string error;
    Enclosure* e = Enc(1, &error);
    if (e == nullptr) return Error(error);
    if (e->role != Role::Server) return Error(e->name + " is not a server enclosure");
    uint64_t fuse = 0;
    if (!Int(2, "the fuse", 1, 20, &fuse, &error)) return Error(error);
    // Fuse 1 is bit 0 and fuse 20 bit 19 of fusesBlown.
    uint32_t bit = 1u << (fuse - 1);
    // Refuses a command that would change nothing, so an alert is sent only when the bit really
    // flips.
    if (((e->fusesBlown & bit) != 0) == blown)
      return Error("fuse " + std::to_string(fuse) + " of " + e->name +
                   (blown ? " is already blown" : " is not blown"));
    e->fusesBlown = blown ? (e->fusesBlown | bit) : (e->fusesBlown & ~bit);
    uint8_t group = fuse <= 16 ? 14 : 13;
    // Fuse 5 gives group 14 position 5, fuse 9 position 17, and fuse 18 group 13 position 2.
    uint8_t position = uint8_t(fuse <= 8 ? fuse : fuse <= 16 ? fuse + 8 : fuse - 16);
    return Send(
        "fuse " + std::to_string(fuse) + " of " + e->name + (blown ? " blown" : " replaced"),
        AlertBody{kEnclosureAlert, kFuseEvent, blown ? kStateFailed : kStateOk, e->address,
                  position, group});
  }

  uint32_t TextEvent(bool rack) {
    std::string error;
    Enclosure* e = nullptr;
    int attribute = 3;
    // In both forms the text begins at word 2: after the attribute number for the rack, after the
    // enclosure for the other.
    size_t textAt = 2;
    if (rack) {
      // The rack's own texts are kept on the enclosure the simulator reports as itself in whoami.
      e = s_.rack.Find(s_.rack.selfEnclosure);
      uint64_t n = 0;
      // The range lets 3 and 4 through, so they are excluded separately; the message is replaced
      // because the one from Int would allow them.
      if (!Int(1, "the rack attribute", 2, 5, &n, &error) || (n != 2 && n != 5))
        return Error("the rack attribute must be 2 or 5");
      attribute = int(n);
    } else {
      e = Enc(1, &error);
      if (e == nullptr) return Error(error);
    }
    std::string text = a_.Rest(textAt);
    if (text.size() >= kAttributeText) return Error("the text is longer than 99 characters");
    for (unsigned char c : text)
      if (c < 0x20 || c > 0x7E) return Error("the text must be printable ASCII");
    // Attribute numbers start at 2, so 2, 3 and 5 use the slots 0, 1 and 3. The text has been
    // checked in full before it is stored.
    e->attributes[attribute - 2] = text;
    // The alert's unit is a code of its own, not the attribute number: attribute 2 gives 1,
    // attribute 3 gives 2 and attribute 5 gives 5.
    uint8_t unit = attribute == 2 ? 1 : attribute == 5 ? 5 : 2;
    return Send(
        "attribute " + std::to_string(attribute) + " of " + e->name + " is now \"" + text + "\"",
        AlertBody{kEnclosureAlert, kTextChangedEvent, kStateOk, e->address, unit, 0});
  }

  // A word that must be one of two; false with the error set otherwise.
  bool Choice(size_t i, const char* what, const char* yes, const char* no, bool* out,
              std::string* error) {
    // The word must match exactly, case included. A missing word ends in the same error as a wrong
    // one, so after a true result the caller may read words[i].
    if (i < a_.words.size() && a_.words[i] == yes) {
      *out = true;
      return true;
    }
    if (i < a_.words.size() && a_.words[i] == no) {
      *out = false;
      return true;
    }
    *error = std::string(what) + " must be " + yes + " or " + no;
    return false;
  }

  // Null means that error is set, whether the enclosure was not found or has the wrong role, so
  // callers test the pointer alone.
  Enclosure* PowerEnc(std::string* error) {
    Enclosure* e = Enc(1, error);
    if (e != nullptr && e->role != Role::Power) {
      *error = e->name + " is not a power enclosure";
      return nullptr;
    }
    return e;
  }

  Enclosure* ServerEnc(std::string* error) {
    Enclosure* e = Enc(1, error);
    if (e != nullptr && e->role != Role::Server) {
      *error = e->name + " is not a server enclosure";
      return nullptr;
    }
    return e;
  }

  // supply-state ENC BAY ok|degraded|failed [STATE]: power event 8.
  uint32_t SupplyState() {
    std::string error;
    Enclosure* e = nullptr;
    Supply* s = SupplyArg(&e, &error);
    if (s == nullptr) return Error(error);
    if (!s->present) return Error("the supply of bay " + std::to_string(s->bay) + " is out");
    // Read without a size check, so the supply-state entry in kCommands has to ask for at least
    // three arguments.
    const std::string& how = a_.words[3];
    // The optional number goes into the alert's detail byte, hence the limit of 255. Without it
    // the detail is 1, for ok as well.
    uint64_t detail = 1;
    if (a_.words.size() > 4 && !Int(4, "the supply state", 0, 255, &detail, &error))
      return Error(error);
    uint8_t state;
    if (how == "ok") {
      s->failed = s->degraded = false;
      state = kStateOk;
    } else if (how == "degraded") {
      // Moves the supply from failed to degraded by clearing the other mark, unlike
      // supply-degraded, which leaves failed as it is.
      s->degraded = true;
      s->failed = false;
      state = kStateDegraded;
    } else if (how == "failed") {
      s->failed = true;
      state = kStateFailed;
    } else {
      return Error("the supply's state must be ok, degraded or failed");
    }
    return Send("supply of bay " + std::to_string(s->bay) + " of " + e->name + " " + how,
                AlertBody{kPowerAlert, kSupplyStateEvent, state, e->address, uint8_t(s->bay),
                          uint8_t(detail)});
  }

  // power-state-a ENC 2|3 (power event 6), power-state-b ENC 2|3 (enclosure event 6).
  uint32_t PowerState(bool stateA) {
    std::string error;
    Enclosure* e = PowerEnc(&error);
    if (e == nullptr) return Error(error);
    bool two = false;
    if (!Choice(2, "the state", "2", "3", &two, &error)) return Error(error);
    if (stateA) {
      // State 2 sets both bits and state 3 clears both; the other bits stay. A byte of 0x40
      // becomes 0x52 and goes back to 0x40.
      e->powerByte16 =
          two ? uint8_t(e->powerByte16 | kStateABits) : uint8_t(e->powerByte16 & ~kStateABits);
      return Send(e->name + " state A " + a_.words[2],
                  AlertBody{kPowerAlert, kPowerStateAEvent, two ? kStateDegraded : kStateOk,
                            e->address, 0, 0});
    }
    // The opposite sense to state A: state 2 clears the bit and state 3 sets it, so 0x81 becomes
    // 0x80 for state 2.
    e->powerByte15 =
        two ? uint8_t(e->powerByte15 & ~kStateBBit) : uint8_t(e->powerByte15 | kStateBBit);
    return Send(e->name + " state B " + a_.words[2],
                AlertBody{kEnclosureAlert, kPowerStateBEvent, two ? kStateRaised : kStateOk,
                          e->address, 0, 0});
  }

  // power-flag ENC 1-6 on|off. The flags are the alert's own: no read shows them, so
  // the poll after the burst clears them again.
  uint32_t PowerFlag() {
    std::string error;
    Enclosure* e = PowerEnc(&error);
    if (e == nullptr) return Error(error);
    uint64_t flag = 0;
    bool on = false;
    if (!Int(2, "the flag", 1, 6, &flag, &error) ||
        !Choice(3, "the flag's state", "on", "off", &on, &error))
      return Error(error);
    uint8_t state = on ? kStateRaised : kStateOk;
    // Starts as an enclosure alert, which fits five of the six flags; flag 1 alone changes the
    // kind as well.
    AlertBody body{kEnclosureAlert, 0, state, e->address, 0, 0};
    switch (flag) {
      case 1:
        body.kind = kPowerAlert;
        body.code = kPowerFlag1Event;
        break;
      case 2:
        body.code = kPowerFlag2Event;
        break;
      case 3:
        body.code = kPowerFlag3Event;
        break;
      case 4:
      case 5:
        body.code = kPowerFlag45Event;
        // Flags 4 and 5 share one event and are told apart by the unit: 4 gives unit 1, 5 gives
        // unit 2.
        body.unit = uint8_t(flag - 3);
        break;
      // The range check above leaves only flag 6 for this case. It is the event that
      // enclosure-reset sends too.
      default:
        body.code = kEnclosureResetEvent;
        break;
    }
    return Send(e->name + " flag " + std::to_string(flag) + " " + a_.words[3], body);
  }

  uint32_t EnclosureAlert() {
    std::string error;
    Enclosure* e = Enc(1, &error);
    bool on = false;
    // The pointer is tested first, so if the enclosure is not found its message is kept. The
    // command changes nothing in the rack and works for enclosures of any role.
    if (e == nullptr || !Choice(2, "the alert", "on", "off", &on, &error)) return Error(error);
    return Send(e->name + " alert " + a_.words[2],
                AlertBody{kEnclosureAlert, kEnclosureAlertEvent, on ? kStateRaised : kStateOk,
                          e->address, 0, 0});
  }

  uint32_t EnclosureReset() {
    std::string error;
    Enclosure* e = Enc(1, &error);
    if (e == nullptr) return Error(error);
    // Without the optional word the reset is sent with the ok state. It is an alert alone: no
    // field of the enclosure is reset.
    bool on = false;
    if (a_.words.size() > 2 && !Choice(2, "the flag's state", "on", "off", &on, &error))
      return Error(error);
    return Send(e->name + " reset", AlertBody{kEnclosureAlert, kEnclosureResetEvent,
                                              on ? kStateRaised : kStateOk, e->address, 0, 0});
  }

  // blade-alert, blade-trap, blade-removed, blade-inserted ENC BAY ...
  uint32_t BladeEvent(const std::string& name) {
    std::string error;
    Enclosure* e = ServerEnc(&error);
    if (e == nullptr) return Error(error);
    uint64_t bay = 0;
    if (!Int(2, "the bay", 1, 15, &bay, &error)) return Error(error);
    Blade* b = e->BladeAt(int(bay));
    std::string where = "bay " + std::to_string(bay) + " of " + e->name;
    if (b == nullptr) return Error(where + " has no blade in the rack description");
    // Handled before the test for a present blade, because blade-inserted needs one that is out.
    // The blade must still be part of the rack description.
    if (name == "blade-removed" || name == "blade-inserted") {
      bool in = name == "blade-inserted";
      if (b->present == in)
        return Error("the blade of " + where + (in ? " is already in" : " is already out"));
      b->present = in;
      // A blade put back starts without the faults that blade-fault had added.
      if (in) b->faults = 0;
      return Send("blade of " + where + (in ? " put back" : " pulled"),
                  AlertBody{kEnclosureAlert, in ? kPresentEvent : kRemovedEvent, kStateOk,
                            e->address, uint8_t(bay), kPresenceDetailBlade});
    }
    if (!b->present) return Error(where + " holds no blade");
    // A trap has no on or off form; it is sent in the raised state and leaves the blade unchanged.
    if (name == "blade-trap")
      return Send(
          "trap of the blade in " + where,
          AlertBody{kEnclosureAlert, kBladeTrapEvent, kStateRaised, e->address, uint8_t(bay), 0});
    bool on = false;
    if (!Choice(3, "the alert", "on", "off", &on, &error)) return Error(error);
    return Send("alert of the blade in " + where + " " + a_.words[3],
                AlertBody{kBladeAlert, kBladeAlertEvent, on ? kStateRaised : kStateOk, e->address,
                          uint8_t(bay), kBladeAlertDetail});
  }

  // connector-removed, connector-inserted ENC A|B: unit 1 is side B, unit 2 side A.
  uint32_t ConnectorEvent(bool inserted) {
    std::string error;
    Enclosure* e = ServerEnc(&error);
    if (e == nullptr) return Error(error);
    bool sideA = false;
    if (!Choice(2, "the side", "A", "B", &sideA, &error)) return Error(error);
    // A reference, so the assignment below changes the enclosure's own flag for the chosen side.
    bool& present = sideA ? e->networkAPresent : e->networkBPresent;
    std::string what = "network side " + a_.words[2] + " of " + e->name;
    if (present == inserted) return Error(what + (inserted ? " is already in" : " is already out"));
    present = inserted;
    return Send(what + (inserted ? " put back" : " removed"),
                AlertBody{kEnclosureAlert, inserted ? kPresentEvent : kRemovedEvent, kStateOk,
                          e->address, uint8_t(sideA ? 2 : 1), 0});
  }

  // Sends the given bytes as they are, without MakeAlert and without a change to the rack. The
  // words are joined before they are split into pairs, so "0B 22", "0x0B22" and "0B:22" give the
  // same two bytes.
  uint32_t Raw() {
    std::string hex;
    for (size_t i = 1; i < a_.words.size(); ++i) {
      std::string w = a_.words[i];
      // The prefix is removed only at the start of a word. A later x, as in "0x0B,0x22", stays
      // among the digits and is refused below.
      if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) w = w.substr(2);
      for (char c : w)
        if (c != ':' && c != ',') hex += c;
    }
    if (hex.empty() || hex.size() % 2 != 0)
      return Error("raw needs an even number of hexadecimal digits");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
      uint64_t v = 0;
      // Each pair gets the prefix back so that Number reads it as hexadecimal; "22" becomes 34.
      if (!Number("0x" + hex.substr(i, 2), 0xFF, &v))
        return Error("raw needs hexadecimal digits only");
      bytes.push_back(uint8_t(v));
    }
    if (bytes.size() > kMaxRawAlert) return Error("an alert holds at most 512 bytes");
    // Both counts are taken before the move, for the reply.
    size_t n = bytes.size(), handlers = s_.handlers.size();
    // Here a missing dispatch client is an error, unlike in Send: the alert is the whole command,
    // and nothing else has been done.
    if (QueueAlertLocked(s_, std::move(bytes)) != 0) {
      *reply_ = "error: no dispatch client runs, so the alert cannot be sent\n";
      return SIM_STATUS_NOT_RUNNING;
    }
    *reply_ = "ok: " + std::to_string(n) + " bytes queued for " + std::to_string(handlers) +
              " handler" + (handlers == 1 ? "" : "s") + "\n";
    return 0;
  }

  // key=value words; a value "*" means any.
  bool Options(size_t from, std::initializer_list<const char*> keys,
               const std::function<bool(const std::string&, const std::string&)>& take,
               std::string* error) {
    // Options are handed to take one by one, so earlier ones have been applied when a later one
    // fails. Callers therefore collect into locals and store them only after a true result. A
    // repeated key overwrites the earlier value.
    for (size_t i = from; i < a_.words.size(); ++i) {
      const std::string& w = a_.words[i];
      size_t eq = w.find('=');
      std::string key = eq == std::string::npos ? w : w.substr(0, eq);
      bool known = false;
      for (const char* k : keys) known |= key == k;
      // A word without "=" is refused even if it is a known key. The split is at the first "=", so
      // the value may contain more of them.
      if (eq == std::string::npos || !known) {
        *error = "unknown option " + w;
        return false;
      }
      if (!take(key, w.substr(eq + 1))) {
        *error = "bad value in " + w;
        return false;
      }
    }
    return true;
  }

  uint32_t Fail(uint32_t op) {
    // Without options the rule fails each request of this operation with a timeout, without
    // skipping and without end.
    SimFault f{op, SIM_ANY, SIM_ANY, SIM_ANY, SIM_STATUS_TIMEOUT, 0, 0};
    std::string error;
    bool ok = Options(
        1, {"kind", "index", "address", "status", "skip", "times"},
        [&](const std::string& k, const std::string& v) {
          uint64_t n = 0;
          // "*" stands for any value only in the three keys that are matched; for status, skip and
          // times it is not a number and is refused.
          if (v == "*" && (k == "kind" || k == "index" || k == "address"))
            n = SIM_ANY;
          else if (!Number(v, 0xFFFFFFFFu, &n))
            return false;
          if (k == "kind")
            f.kind = uint32_t(n);
          else if (k == "index")
            f.index = uint32_t(n);
          else if (k == "address")
            f.address = uint32_t(n);
          else if (k == "status")
            f.status = uint32_t(n);
          else if (k == "skip")
            f.skip = uint32_t(n);
          else
            f.times = uint32_t(n);
          // Status 0 would mean that no fault was injected, so it is refused. "index=6 skip=1
          // times=2" lets one matching request through, fails the next two and is then spent.
          return k != "status" || n != 0;
        },
        &error);
    if (!ok) return Error(error);
    FaultRule r;
    r.rule = f;
    s_.rack.faults.rules.push_back(r);
    *reply_ = std::string("ok: ") + (op == SIM_FAULT_READ ? "reads" : "writes") + " fail with " +
              std::to_string(f.status) + "\n";
    return 0;
  }

  uint32_t FailRate() {
    double rate = -1;
    if (a_.words.size() > 1) {
      char* end = nullptr;
      rate = std::strtod(a_.words[1].c_str(), &end);
      // Something left after the number, as in "0.5x", makes the whole word invalid. The -1 then
      // fails the range test below.
      if (end == nullptr || *end != 0) rate = -1;
    }
    // Negated so that "nan", which strtod accepts, is refused as well.
    if (!(rate >= 0 && rate <= 1)) return Error("fail-rate needs a rate from 0 to 1");
    Faults& f = s_.rack.faults;
    // Without a seed option the current seed is used again, and the sequence restarts from it
    // instead of going on where it was.
    uint64_t seed = f.seed;
    uint32_t status = SIM_STATUS_TIMEOUT;
    std::string error;
    bool ok = Options(
        2, {"seed", "status"},
        [&](const std::string& k, const std::string& v) {
          uint64_t n = 0;
          if (!Number(v, k == "seed" ? UINT64_MAX : 0xFFFFFFFFu, &n)) return false;
          if (k == "seed")
            seed = n;
          else
            status = uint32_t(n);
          // A seed of 0 is a valid start, a status of 0 is not. The faults are written only after
          // the options have been read without error.
          return k == "seed" || n != 0;
        },
        &error);
    if (!ok) return Error(error);
    f.rate = rate;
    f.seed = f.rngState = seed;
    f.rateStatus = status;
    *reply_ = "ok: reads fail at rate " + a_.words[1] + " with " + std::to_string(status) + "\n";
    return 0;
  }

  uint32_t FailStart() {
    uint32_t status = SIM_STATUS_TIMEOUT, times = 0;
    std::string error;
    bool ok = Options(
        1, {"status", "times"},
        [&](const std::string& k, const std::string& v) {
          uint64_t n = 0;
          if (!Number(v, 0xFFFFFFFFu, &n)) return false;
          if (k == "status")
            status = uint32_t(n);
          else
            times = uint32_t(n);
          return k != "status" || n != 0;
        },
        &error);
    if (!ok) return Error(error);
    s_.rack.faults.startStatus = status;
    s_.rack.faults.startTimes = times;
    *reply_ = "ok: dispatch client starts fail with " + std::to_string(status) + "\n";
    return 0;
  }

  uint32_t Latency() {
    uint64_t ms = 0;
    std::string error;
    // At most ten minutes. The command itself does not wait; reads and writes that start later
    // pick the value up.
    if (!Int(1, "the latency (ms)", 0, 600000, &ms, &error)) return Error(error);
    s_.rack.faults.latencyMs = uint32_t(ms);
    *reply_ = "ok: latency " + std::to_string(ms) + " ms\n";
    return 0;
  }

  // Reached only with a valid rack, since RunCommand turns other commands away before; a simulator
  // without one answers ping with an error.
  uint32_t Ping() {
    *reply_ = "ok: the rack simulator listens\n";
    return 0;
  }

  uint32_t ClearFaults() {
    s_.rack.faults = Faults();
    *reply_ = "ok: no faults\n";
    return 0;
  }

  uint32_t StopDispatch() {
    if (RequestStopFaultLocked(s_) != 0) {
      *reply_ = "error: no dispatch client runs\n";
      return SIM_STATUS_NOT_RUNNING;
    }
    *reply_ = "ok: the dispatch client stops and calls its stop callback\n";
    return 0;
  }

 private:
  // The references and the pointer belong to RunCommand, which also holds the lock on the State; a
  // Command must not outlive that call.
  State& s_;
  const Args& a_;
  std::string* reply_;
};

// One row per command of the list, in its order: its usage and its runner.
struct CommandRow {
  CommandInfo info;
  uint32_t (*run)(Command&);
};

#define SIM_COMMAND_ROW(name, args, what, minArgs, runner) \
  {{name, args, what, minArgs}, [](Command& c) -> uint32_t { return c.runner; }},
const CommandRow kRows[] = {SIM_COMMANDS(SIM_COMMAND_ROW)};
#undef SIM_COMMAND_ROW

}  // namespace

uint32_t RunCommand(const std::string& line, std::string* reply) {
  Args args = Split(line);
  std::unique_lock<std::mutex> lock;
  State& s = Locked(&lock);
  if (args.words.empty()) {
    *reply = "error: empty command; \"list\" names the commands\n";
    return SIM_STATUS_INVALID_PARAMETER;
  }
  const std::string& name = args.words[0];
  if (name == "list") {
    std::ostringstream out;
    out << "ok\n";
    out << CommandList();
    *reply = out.str();
    return 0;
  }
  if (!s.valid) {
    *reply = "error: the simulator serves no rack: " + s.error + "\n";
    return SIM_STATUS_NOT_READY;
  }
  for (const CommandRow& row : kRows) {
    if (name != row.info.name) continue;
    if (args.words.size() - 1 < row.info.minArgs) {
      *reply = std::string("error: usage: ") + row.info.name + " " + row.info.args + "\n";
      return SIM_STATUS_INVALID_PARAMETER;
    }
    Command c(s, args, reply);
    return row.run(c);
  }
  *reply = "error: unknown command " + name + "; \"list\" names the commands\n";
  return SIM_STATUS_INVALID_PARAMETER;
}

}  // namespace sim

// A null line counts as an empty one and is answered with an error. The reply is cut to size - 1
// characters and a zero; with a null reply or size 0 it is dropped, and the status alone tells the
// outcome.
extern "C" RACK_SIM_EXPORT uint32_t sim_command(const char* line, char* reply, uint32_t size) {
  std::string text;
  uint32_t status = sim::RunCommand(line != nullptr ? line : "", &text);
  if (reply != nullptr && size > 0) {
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(reply, text.data(), n);
    reply[n] = 0;
  }
  return status;
}
