// ProcessAlert, the power and blade decoders, and the lookups and marks that every
// decoder shares. The poll image is always marked before the model is searched, so the
// marks stand when a decoder stops for want of a record. A decoder that changes a
// record publishes its area and then the overall condition; nothing here looks at a
// result of the writers, and nothing is reported.
#include "alerts/alert_decoding.h"

#include <cstring>

#include "poll/bus_request.h"
#include "publish/status_values.h"
#include "publish/table_writers.h"

// Bytes 3 and 5 are skipped. The address is put together high byte first, whatever the host's byte
// order: 0x12 and 0x34 give 0x1234. No length is checked, so the caller must supply all
// ALERT_BODY_SIZE bytes.
AlertBody ReadAlertBody(const BYTE* body) {
  AlertBody b;
  b.kind = body[0];
  b.code = body[1];
  b.number = body[2];
  b.state = body[4];
  b.address = (WORD)((body[6] << 8) | body[7]);
  b.unit = body[8];
  b.detail = body[9];
  return b;
}

// Both states are exact matches, not thresholds: state 12 gives CONDITION_OK, and a state of 7
// raises a flag in the decoders while this still answers ok.
DWORD ConditionFromState(BYTE state) {
  if (state == ALERT_STATE_DEGRADED) return CONDITION_DEGRADED;
  if (state == ALERT_STATE_FAILED) return CONDITION_FAILED;
  return CONDITION_OK;
}

void RefreshRead(DWORD* status) {
  *status |= READ_REFRESH;
}

// The other bits are carried over, so a held read stays held. A caller that wants the next poll to
// send it must clear READ_HOLD itself, as power event 1 does.
void InvalidateRead(DWORD* status) {
  *status = (*status & ~READ_VALID) | READ_REFRESH;
}

DWORD AlertDelay(AgentContext* context, DWORD milliseconds) {
  HANDLE command = context->controlEvent;
  if (command == nullptr) {
    Sleep(milliseconds);
    return 0;
  }
  DWORD result = WaitForSingleObject(command, milliseconds);
  if (result == WAIT_OBJECT_0) {
    // With the event signalled again, further delays also return 1 at once until the worker has
    // taken the command, so the rest of a decoder's waiting collapses too. Without this the wait
    // could have used up the signal.
    SetEvent(command);
    return 1;
  }
  // A failed wait must not turn the delay into none.
  if (result != WAIT_TIMEOUT) Sleep(milliseconds);
  return 0;
}

void CopyAttributeText32(char* dest, const AttributeRead* read) {
  const BYTE* text = read->data + ATTRIBUTE_TEXT_OFFSET;
  size_t length = 0;
  while (length < TRAP_RECORD_TEXT_SIZE && text[length] != 0) ++length;
  std::memcpy(dest, text, length);
  // A text of 5 characters is followed by 27 NUL bytes. One that fills all 32 leaves nothing to
  // pad, so the field then has no terminator and must be read with its width as the bound, as
  // FormatTrapValue does.
  std::memset(dest + length, 0, TRAP_RECORD_TEXT_SIZE - length);
}

// ---- lookups ----------------------------------------------------------------------------

DWORD FindPolledEnclosure(WORD address, AgentContext* context, EnclosureArea** area,
                          PowerEnclosureSlot** slot) {
  *area = nullptr;
  *slot = nullptr;
  PollImage* image = &context->pollImage;
  // The agent's own enclosure is tested first and answers through area; a power enclosure answers
  // through slot. On success exactly one output is set, and the decoders tell the two apart by the
  // pointer that is not null.
  if (address == image->ownEnclosureAddress) {
    *area = &image->enclosure;
    return 1;
  }
  DWORD count = image->powerEnclosureCount;
  if (count > MAX_POWER_ENCLOSURE_SLOTS) count = MAX_POWER_ENCLOSURE_SLOTS;
  for (DWORD i = 0; i < count; ++i) {
    if (image->powerEnclosures[i].address == address) {
      *slot = &image->powerEnclosures[i];
      return 1;
    }
  }
  return 0;
}

static DWORD ModelEnclosureCount(const AgentContext* context) {
  return context->enclosureCount < MAX_ENCLOSURES ? context->enclosureCount : MAX_ENCLOSURES;
}

DWORD FindEnclosureRecord(WORD address, AgentContext* context, EnclosureRecord** record) {
  *record = nullptr;
  DWORD count = ModelEnclosureCount(context);
  for (DWORD i = 0; i < count; ++i) {
    if (context->enclosures[i].commonEnclosure.busAddress == address) {
      *record = &context->enclosures[i];
      return 1;
    }
  }
  return 0;
}

DWORD FindPowerSupplyRecord(WORD address, BYTE bay, AgentContext* context,
                            PowerSupplyRecord** supply) {
  *supply = nullptr;
  // Bays count from 1, so bay 0 would index entry -1; it is refused here together with bays past
  // the end of the array.
  if (bay < 1 || bay > MAX_POWER_SUPPLY_RECORDS) return 0;
  DWORD count = ModelEnclosureCount(context);
  for (DWORD i = 0; i < count; ++i) {
    EnclosureRecord* record = &context->enclosures[i];
    // A record with this address that is not a power enclosure does not end the search. The supply
    // is returned whatever its present field says, so the inserted event can find one marked
    // absent.
    if (record->commonEnclosure.busAddress == address && record->isPowerEnclosure != 0) {
      *supply = &record->powerSupplies[bay - 1];
      return 1;
    }
  }
  return 0;
}

// Group 14: positions 1 to 8 are entries 0 to 7, positions above 8 count from entry 0
// again at position 9; group 13: position + 15.
#define FUSE_GROUP_BLADE 14u
#define FUSE_GROUP_NETWORK 13u

DWORD FindFuseRecord(WORD address, BYTE position, BYTE group, AgentContext* context,
                     CommonEnclosureFuseRecord** fuse) {
  *fuse = nullptr;
  DWORD count = ModelEnclosureCount(context);
  for (DWORD i = 0; i < count; ++i) {
    EnclosureRecord* record = &context->enclosures[i];
    if (record->commonEnclosure.busAddress != address || record->fuseCount == 0) continue;
    int index;
    if (group == FUSE_GROUP_BLADE) {
      // In group 14 position 3 gives entry 2, and position 10 gives entry 1, the same as position
      // 2. Position 0 gives -1, which the range check below refuses. In group 13 position 1 gives
      // entry 16.
      index = position <= 8 ? (int)position - 1 : (int)position - 9;
    } else if (group == FUSE_GROUP_NETWORK) {
      index = (int)position + 15;
    } else {
      return 0;
    }
    if (index < 0 || index >= MAX_FUSE_RECORDS) return 0;
    *fuse = &record->fuses[index];
    return 1;
  }
  return 0;
}

// ---- marks --------------------------------------------------------------------------------

void MarkEnclosureStatusReads(EnclosureArea* area) {
  InvalidateRead(&area->status.status);
  InvalidateRead(&area->attribute3.status);
}

void MarkPowerEnclosureReads(PowerEnclosureSlot* slot) {
  InvalidateRead(&slot->status.status);
  InvalidateRead(&slot->summary.status);
  InvalidateRead(&slot->attribute6.status);
  InvalidateRead(&slot->managementFru.status);
  InvalidateRead(&slot->backplaneText5.status);
  InvalidateRead(&slot->backplaneFru.status);
  InvalidateRead(&slot->backplaneText7.status);
  for (PowerSupplySlot& supply : slot->supplies) {
    InvalidateRead(&supply.supplyStatus.status);
    InvalidateRead(&supply.supplyText.status);
  }
}

// ---- dispatch -----------------------------------------------------------------------------

void ProcessAlert(const AlertRecord* record, AgentContext* context, DWORD* pauseBase) {
  // Done before the kind is looked at, so an alert of an unknown kind raises the pause base too.
  // The value is never lowered here, and the enclosure decoder may raise it further.
  if (*pauseBase < ALERT_PAUSE_FLOOR_MS) *pauseBase = ALERT_PAUSE_FLOOR_MS;
  const BYTE* body = record->data + ALERT_BODY_OFFSET;
  switch (body[0]) {
    case ALERT_KIND_POWER:
      DecodePowerAlert(body, context);
      break;
    case ALERT_KIND_BLADE:
      DecodeBladeAlert(body, context);
      break;
    case ALERT_KIND_ENCLOSURE:
      DecodeEnclosureAlert(body, context, pauseBase);
      break;
    default:
      break;
  }
}

// ---- blade alerts -------------------------------------------------------------------------

#define BLADE_ALERT_EVENT 5u
#define BLADE_ALERT_DETAIL 14u

void DecodeBladeAlert(const BYTE* bytes, AgentContext* context) {
  AlertBody body = ReadAlertBody(bytes);
  if (body.code != BLADE_ALERT_EVENT || body.detail != BLADE_ALERT_DETAIL) return;
  EnclosureRecord* record = nullptr;
  if (!FindEnclosureRecord(body.address, context, &record)) return;
  ServerBladeRecord* blade = &record->serverBlade;
  // The record has a single serverBlade, so the bay decides whether the alert is about it. On a
  // mismatch nothing is stored or published.
  if (blade->bayNumber != body.unit) return;
  // State 6 clears the flag and state 7 sets it, so a later alert with a low state takes back an
  // earlier one.
  blade->alertFlag = body.state > ALERT_STATE_RAISED_ABOVE ? 1 : 0;
  blade->lastAlertNumber = body.number;
  PublishServerBlade(context);
  UpdateOverallCondition(context, 0);
}

// ---- power alerts -------------------------------------------------------------------------

#define POWER_SUPPLY_STATUS_EVENT 1u
#define POWER_SUPPLY_REMOVED_EVENT 4u
#define POWER_SUPPLY_INSERTED_EVENT 5u
#define POWER_ENCLOSURE_STATE_EVENT 6u
#define POWER_SUPPLY_STATE_EVENT 8u
#define POWER_ENCLOSURE_FLAG_EVENT 9u

static void PublishSupplies(AgentContext* context) {
  PublishPowerSupply(context);
  UpdateOverallCondition(context, 0);
}

static void PublishPowerEnclosures(AgentContext* context) {
  PublishPowerEnclosure(context);
  UpdateOverallCondition(context, 0);
}

// A pulled supply's reads: failed and due, their data no longer usable.
static void MarkReadFailed(DWORD* status) {
  *status = (*status & ~READ_VALID) | READ_FAILED | READ_REFRESH;
}

// The supply status of a supply just put in reads 0x80 in byte 30 while it starts; the
// worker waits for it, reading at once every 2 s, at most 30 times. A pending command
// ends the wait: the next poll reads the supply again (its reads are invalidated).
static void WaitForSupply(const AlertBody& body, AgentContext* context, PowerSupplySlot* supply) {
  for (DWORD i = 0; i < SUPPLY_SETTLE_TRIES; ++i) {
    if (AlertDelay(context, SUPPLY_SETTLE_SLEEP_MS)) return;
    ReadSupplyStatus(body.address, body.unit, &supply->supplyStatus.data,
                     &supply->supplyStatus.status, 1, 0);
    // The whole byte is compared, so 0x80 together with another bit, such as 0x84, also ends the
    // wait. The sleeps add up to 60 s at most; the time of the reads comes on top.
    if (supply->supplyStatus.data[SUPPLY_STATUS_FLAGS] != SUPPLY_INITIALISING) return;
  }
}

void DecodePowerAlert(const BYTE* bytes, AgentContext* context) {
  AlertBody body = ReadAlertBody(bytes);
  EnclosureArea* area = nullptr;
  PowerEnclosureSlot* slot = nullptr;
  FindPolledEnclosure(body.address, context, &area, &slot);
  // Unit 0 wraps to 255 and never names a supply slot.
  PowerSupplySlot* supplySlot = nullptr;
  if (slot != nullptr) {
    BYTE index = (BYTE)(body.unit - 1);
    // A unit beyond the polled bays leaves supplySlot null: with bayCount 2, unit 3 gives index 2
    // and no slot. The cases then skip the supply's marks but still search the model.
    DWORD bays = slot->bayCount < MAX_POWER_SUPPLY_SLOTS ? slot->bayCount : MAX_POWER_SUPPLY_SLOTS;
    if (index < bays) supplySlot = &slot->supplies[index];
  }
  PowerSupplyRecord* supply = nullptr;
  EnclosureRecord* record = nullptr;
  DWORD condition = ConditionFromState(body.state);

  switch (body.code) {
    case POWER_SUPPLY_STATUS_EVENT: {
      if (supplySlot != nullptr) {
        SupplyStatusRead* read = &supplySlot->supplyStatus;
        // Any other state counts as recovery: the two flag bits leave the cached byte, the reads
        // are invalidated and the hold is lifted. With the hold left on, the next poll would not
        // ask the supply again.
        if (body.state != ALERT_STATE_DEGRADED && body.state != ALERT_STATE_FAILED) {
          read->data[SUPPLY_STATUS_FLAGS] &=
              (BYTE) ~(SUPPLY_STATUS_FLAG_FAILED | SUPPLY_STATUS_FLAG_DEGRADED);
          InvalidateRead(&slot->summary.status);
          InvalidateRead(&read->status);
          read->status &= ~READ_HOLD;
        } else {
          // The next poll sends nothing for this read and takes this data as valid.
          read->status |= READ_HOLD;
          // The bit is added to those already there, so degraded followed by failed leaves both
          // set (0x44) until a recovery alert or a new read.
          read->data[SUPPLY_STATUS_FLAGS] |= body.state == ALERT_STATE_DEGRADED
                                                 ? SUPPLY_STATUS_FLAG_DEGRADED
                                                 : SUPPLY_STATUS_FLAG_FAILED;
          // Bytes 13 to 18 are cleared because the held data is taken as valid, and old values
          // would otherwise stand beside the fault.
          std::memset(&read->data[SUPPLY_STATUS_VALUES], 0, SUPPLY_STATUS_VALUES_SIZE);
        }
      }
      if (!FindPowerSupplyRecord(body.address, body.unit, context, &supply)) return;
      supply->condition = supply->conditionCopy = condition;
      // Detail is widened before the addition, so 255 becomes 256 and does not wrap to 0. Detail 0
      // gives 1, the value that the removed and inserted events store.
      supply->supplyStatus = (DWORD)body.detail + 1;
      supply->lastAlertNumber = body.number;
      PublishSupplies(context);
      return;
    }
    case POWER_SUPPLY_REMOVED_EVENT:
      if (supplySlot != nullptr) {
        // The summary is only refreshed, so its old data stays usable until the next poll, while
        // the supply's own two reads lose READ_VALID at once.
        RefreshRead(&slot->summary.status);
        MarkReadFailed(&supplySlot->supplyStatus.status);
        MarkReadFailed(&supplySlot->supplyText.status);
      }
      if (!FindPowerSupplyRecord(body.address, body.unit, context, &supply)) return;
      supply->present = supply->presentCopy = PRESENCE_ABSENT;
      supply->condition = supply->conditionCopy = CONDITION_OTHER;
      supply->supplyStatus = 1;
      supply->supplyState = 1;
      supply->lastAlertNumber = body.number;
      PublishSupplies(context);
      return;
    case POWER_SUPPLY_INSERTED_EVENT:
      if (supplySlot != nullptr) {
        InvalidateRead(&slot->summary.status);
        InvalidateRead(&supplySlot->supplyStatus.status);
        InvalidateRead(&supplySlot->supplyText.status);
      }
      if (!FindPowerSupplyRecord(body.address, body.unit, context, &supply)) return;
      // These fields are set before the wait but published after it, so this event reaches the
      // tables only once the supply has settled, the tries are used up or a command has come.
      supply->present = supply->presentCopy = PRESENCE_PRESENT;
      supply->condition = supply->conditionCopy = CONDITION_OK;
      supply->supplyStatus = 1;
      supply->supplyState = 1;
      // The supply found has a bay of 1 to 6, so its slot exists whatever bayCount says.
      if (slot != nullptr) WaitForSupply(body, context, &slot->supplies[body.unit - 1]);
      supply->lastAlertNumber = body.number;
      PublishSupplies(context);
      return;
    case POWER_ENCLOSURE_STATE_EVENT:
      if (slot != nullptr) {
        RefreshRead(&slot->summary.status);
        RefreshRead(&slot->status.status);
        DWORD bays =
            slot->bayCount < MAX_POWER_SUPPLY_SLOTS ? slot->bayCount : MAX_POWER_SUPPLY_SLOTS;
        for (DWORD b = 0; b < bays; ++b) RefreshRead(&slot->supplies[b].supplyStatus.status);
      }
      if (!FindEnclosureRecord(body.address, context, &record)) return;
      // The limit here is 9, not the 6 that the flags and stateB use, so states 7 and 8 still give
      // 3.
      record->powerEnclosure.stateA = body.state < ALERT_STATE_DEGRADED ? 3 : 2;
      record->powerEnclosure.lastAlertNumber = body.number;
      PublishPowerEnclosures(context);
      return;
    case POWER_SUPPLY_STATE_EVENT:
      if (supplySlot != nullptr) RefreshRead(&supplySlot->supplyStatus.status);
      if (!FindPowerSupplyRecord(body.address, body.unit, context, &supply)) return;
      // A low state means normal again and ignores detail. Above 6, detail is stored as it comes,
      // without the + 1 of event 1, and the condition follows the state: 9 degraded, 15 failed,
      // others, such as 7, ok.
      if (body.state <= ALERT_STATE_RAISED_ABOVE) {
        supply->supplyState = 1;
        condition = CONDITION_OK;
      } else {
        supply->supplyState = body.detail;
      }
      supply->condition = supply->conditionCopy = condition;
      supply->lastAlertNumber = body.number;
      PublishSupplies(context);
      return;
    case POWER_ENCLOSURE_FLAG_EVENT:
      if (slot != nullptr && slot->bayCount > 0) RefreshRead(&slot->status.status);
      if (!FindEnclosureRecord(body.address, context, &record)) return;
      record->powerEnclosure.alertFlag1 = body.state > ALERT_STATE_RAISED_ABOVE ? 1 : 0;
      record->powerEnclosure.lastAlertNumber = body.number;
      PublishPowerEnclosures(context);
      return;
    default:
      return;
  }
}
