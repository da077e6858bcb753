// Enclosure alerts (kind 34): blade faults and presence, fuses, power-enclosure states
// and flags, network connectors, enclosures leaving and coming back, changed texts.
// Blade traps carry a copy of the ServerBlade record taken before the event changes
// anything; an enclosure the model does not know gets a CommonEnclosure record built
// for its trap. The random delays come from the worker's seeded rand; a pending command
// cuts them short (AlertDelay).
#include <cstdlib>
#include <cstring>

#include "alerts/alert_decoding.h"
#include "alerts/trap_records.h"
#include "poll/bus_request.h"
#include "publish/status_values.h"
#include "publish/table_writers.h"

// These codes hold for kind 34 alone. Power alerts use some of the same numbers for other events:
// 6 changes stateA there and stateB here.
#define EVENT_BLADE_FAULT 1u
#define EVENT_BLADE_TRAP 2u
#define EVENT_FUSE 3u
#define EVENT_POWER_STATE_B 6u
#define EVENT_ENCLOSURE_ALERT 7u
#define EVENT_POWER_FLAG_2 8u
#define EVENT_ENCLOSURE_BACK 9u
#define EVENT_ENCLOSURE_GONE 10u
#define EVENT_TEXT_CHANGED 11u
#define EVENT_POWER_FLAG_3 12u
#define EVENT_POWER_FLAG_4_5 13u
#define EVENT_CONNECTOR_PRESENT 19u
#define EVENT_CONNECTOR_REMOVED 20u
#define EVENT_ENCLOSURE_RESET 21u

#define CONNECTOR_DETAIL_BLADE 14u  // events 19 and 20: the blade, not a connector

#define TEXT_UNIT_RACK 1u       // event 11: the rack's attribute 2
#define TEXT_UNIT_ENCLOSURE 2u  // event 11: the enclosure's attribute 3
#define TEXT_UNIT_ASSET 5u      // event 11: the rack's attribute 5

// State 6 gives 0 and state 7 gives 1, so a flag stored through this goes back to 0 when a later
// alert carries a low state.
static DWORD RaisedFlag(const AlertBody& body) {
  return body.state > ALERT_STATE_RAISED_ABOVE ? 1 : 0;
}

static void RaisePauseBase(DWORD* pauseBase) {
  // A longer pause already set stands; ProcessAlert has brought the value to at least 2000 before
  // this runs.
  if (*pauseBase < ALERT_PAUSE_LONG_MS) *pauseBase = ALERT_PAUSE_LONG_MS;
}

// The ServerBlade copy handed to a blade trap.
static ServerBladeRecord BladeTrapCopy(const EnclosureRecord* record, const AlertBody& body) {
  // A copy by value, so the trap keeps the old flags while the model changes. Index and bay come
  // from the alert, not from the record. One NUL is enough to empty enclosureAttribute4 in the
  // trap's strings, as FormatTrapValue stops there.
  ServerBladeRecord copy = record->serverBlade;
  copy.bladeIndex = body.unit;
  copy.bayNumber = body.unit;
  copy.lastAlertNumber = body.number;
  copy.enclosureAttribute4[0] = '\0';
  return copy;
}

static void PublishAndFold(DWORD (*writer)(const AgentContext*), AgentContext* context) {
  writer(context);
  UpdateOverallCondition(context, 0);
}

static void BladeFault(const AlertBody& body, AgentContext* context) {
  EnclosureRecord* record = nullptr;
  if (!FindEnclosureRecord(body.address, context, &record)) return;
  // A low state ends here, so this function sets fault flags but never clears them.
  if (body.state <= ALERT_STATE_RAISED_ABOVE) return;
  ServerBladeRecord copy = BladeTrapCopy(record, body);
  ServerBladeRecord* blade = &record->serverBlade;
  DWORD id;
  switch (body.detail) {
    case 0:
      blade->faultFlag1 = 1;
      id = TRAP_BLADE_FAULT_1;
      break;
    case 1:
      blade->faultFlag2 = 1;
      id = TRAP_BLADE_FAULT_2;
      break;
    case 2:
      // Details 2 and 3 do not follow the flag numbers: 2 sets faultFlag4 and 3 sets faultFlag3.
      // The trap id goes with the flag, so the two lines must be changed together.
      blade->faultFlag4 = 1;
      id = TRAP_BLADE_FAULT_4;
      break;
    case 3:
      blade->faultFlag3 = 1;
      id = TRAP_BLADE_FAULT_3;
      break;
    default:
      return;
  }
  ReportBladeTrapEvent(id, &copy);
  blade->lastAlertNumber = body.number;
  PublishAndFold(PublishServerBlade, context);
}

static void BladeTrap(const AlertBody& body, AgentContext* context) {
  EnclosureRecord* record = nullptr;
  if (!FindEnclosureRecord(body.address, context, &record)) return;
  if (body.state <= ALERT_STATE_RAISED_ABOVE) return;
  ServerBladeRecord copy = BladeTrapCopy(record, body);
  // Set only in the copy. The model is not changed, so nothing is published and the event log is
  // the only place where this event shows.
  copy.trapFlag = 1;
  ReportBladeTrapEvent(TRAP_BLADE_ALERT, &copy);
}

static void Fuse(const AlertBody& body, AgentContext* context) {
  EnclosureArea* area = nullptr;
  PowerEnclosureSlot* slot = nullptr;
  FindPolledEnclosure(body.address, context, &area, &slot);
  // Fuse alerts of a polled power enclosure stop here. An address that the poll image does not
  // know goes on, since the model may still hold a record for it.
  if (slot != nullptr) return;
  if (area != nullptr) RefreshRead(&area->status.status);
  CommonEnclosureFuseRecord* fuse = nullptr;
  if (!FindFuseRecord(body.address, body.unit, body.detail, context, &fuse)) return;
  fuse->condition = ConditionFromState(body.state);
  fuse->lastAlertNumber = body.number;
  PublishAndFold(PublishCommonEnclosureFuse, context);
}

// Events 6, 8, 12 and 13: the power enclosure's status read, then one field.
static void PowerEnclosureEvent(const AlertBody& body, AgentContext* context) {
  EnclosureArea* area = nullptr;
  PowerEnclosureSlot* slot = nullptr;
  FindPolledEnclosure(body.address, context, &area, &slot);
  // Marked before the unit is looked at, so event 13 with a unit other than 1 or 2 still has the
  // status read again, though the model stays as it was.
  if (slot != nullptr) RefreshRead(&slot->status.status);
  EnclosureRecord* record = nullptr;
  if (!FindEnclosureRecord(body.address, context, &record)) return;
  PowerEnclosureRecord* power = &record->powerEnclosure;
  switch (body.code) {
    case EVENT_POWER_STATE_B:
      // Raised gives 2 and normal gives 3, split at 6: state 7 gives 2 here, whereas stateA in the
      // power decoder would get 3.
      power->stateB = body.state > ALERT_STATE_RAISED_ABOVE ? 2 : 3;
      break;
    case EVENT_POWER_FLAG_2:
      power->alertFlag2 = RaisedFlag(body);
      break;
    case EVENT_POWER_FLAG_3:
      power->alertFlag3 = RaisedFlag(body);
      break;
    default:  // EVENT_POWER_FLAG_4_5
      if (body.unit == 1) {
        power->alertFlag4 = RaisedFlag(body);
      } else if (body.unit == 2) {
        power->alertFlag5 = RaisedFlag(body);
      } else {
        return;
      }
      break;
  }
  power->lastAlertNumber = body.number;
  PublishAndFold(PublishPowerEnclosure, context);
}

static void EnclosureAlertFlag(const AlertBody& body, AgentContext* context) {
  EnclosureArea* area = nullptr;
  PowerEnclosureSlot* slot = nullptr;
  FindPolledEnclosure(body.address, context, &area, &slot);
  if (slot != nullptr) RefreshRead(&slot->status.status);
  if (area != nullptr) RefreshRead(&area->status.status);
  EnclosureRecord* record = nullptr;
  if (!FindEnclosureRecord(body.address, context, &record)) return;
  record->commonEnclosure.alertFlag = RaisedFlag(body);
  record->commonEnclosure.lastAlertNumber = body.number;
  PublishAndFold(PublishCommonEnclosure, context);
}

// The record of an enclosure that the model does not know, for its presence trap.
static void BuildEnclosureTrapRecord(const AlertBody& body, AgentContext* context,
                                     CommonEnclosureRecord* trap) {
  PollImage* image = &context->pollImage;
  std::memset(trap, 0, sizeof(*trap));
  trap->rackIndex = 1;
  trap->presenceAlertNumber = body.number;
  trap->condition = CONDITION_OTHER;
  trap->busAddress = body.address;
  trap->presenceEvent =
      body.code == EVENT_ENCLOSURE_BACK ? PRESENCE_EVENT_BACK : PRESENCE_EVENT_GONE;
  trap->lastAlertNumber = body.number;
  ListCopyName(&image->list, body.address, trap->listName, sizeof(trap->listName));
  CopyAttributeText32(trap->rackAttribute2, &image->enclosure.attribute2);
  CopyAttributeText32(trap->rackAttribute5, &image->enclosure.attribute5);
}

static void EnclosurePresence(const AlertBody& body, AgentContext* context, DWORD* pauseBase) {
  AlertDelay(context, (DWORD)(std::rand() % ENCLOSURE_PRESENCE_STEPS) * ENCLOSURE_PRESENCE_STEP_MS);
  PollImage* image = &context->pollImage;
  EnclosureArea* area = nullptr;
  PowerEnclosureSlot* slot = nullptr;
  FindPolledEnclosure(body.address, context, &area, &slot);
  if (area != nullptr) MarkEnclosureStatusReads(area);
  if (slot != nullptr) MarkPowerEnclosureReads(slot);
  // The next poll asks whoami and reads the list again.
  InvalidateRead(&image->listStatus);
  InvalidateRead(&image->enclosure.attribute5.status);

  bool back = body.code == EVENT_ENCLOSURE_BACK;
  EnclosureRecord* record = nullptr;
  if (FindEnclosureRecord(body.address, context, &record)) {
    CommonEnclosureRecord* common = &record->commonEnclosure;
    common->presenceEvent = back ? PRESENCE_EVENT_BACK : PRESENCE_EVENT_GONE;
    common->lastAlertNumber = body.number;
    if (back) common->presenceAlertNumber = body.number;
    PublishAndFold(PublishCommonEnclosure, context);
  } else {
    CommonEnclosureRecord trap;
    BuildEnclosureTrapRecord(body, context, &trap);
    ReportEnclosureTrapEvent(back ? TRAP_ENCLOSURE_BACK : TRAP_ENCLOSURE_GONE, &trap);
  }
  if (!back) RaisePauseBase(pauseBase);
}

static void SleepBeforeReread(AgentContext* context) {
  // Gives 2000 to 3999 ms: a rand of 5321 leaves 1321, so 3321 ms.
  AlertDelay(context, (DWORD)(std::rand() % ATTRIBUTE_REREAD_SPREAD) + ATTRIBUTE_REREAD_BASE_MS);
}

static void TextChanged(const AlertBody& body, AgentContext* context) {
  PollImage* image = &context->pollImage;
  EnclosureArea* own = &image->enclosure;
  switch (body.unit) {
    case TEXT_UNIT_RACK:
      SleepBeforeReread(context);
      // The reread goes into the poll image itself, so later users of attribute2 work with its
      // result too. If it is not usable, the asset keeps its old text and nothing is published.
      ReadAttribute(image->ownEnclosureAddress, 2, &own->attribute2.data, &own->attribute2.status,
                    1, 0);
      if (!IsReadUsable(own->attribute2.status)) return;
      // Written whatever assetPresent says; the writer publishes only a present asset.
      CopyAttributeText32(context->asset.rackAttribute2, &own->attribute2);
      context->asset.rackAttribute2Updated = 1;
      context->asset.lastAlertNumber = body.number;
      PublishAndFold(PublishAsset, context);
      return;
    case TEXT_UNIT_ENCLOSURE: {
      EnclosureRecord* record = nullptr;
      EnclosureArea* area = nullptr;
      PowerEnclosureSlot* slot = nullptr;
      // Both lookups come before the delay, so an enclosure that the model does not know costs no
      // wait. Attribute 3 belongs to the agent's own enclosure area; a power enclosure's address
      // stops at the null area.
      if (!FindEnclosureRecord(body.address, context, &record)) return;
      FindPolledEnclosure(body.address, context, &area, &slot);
      if (area == nullptr) return;
      SleepBeforeReread(context);
      ReadAttribute(area->address, 3, &area->attribute3.data, &area->attribute3.status, 1, 0);
      if (!IsReadUsable(area->attribute3.status)) return;
      CopyAttributeText32(record->commonEnclosure.enclosureAttribute3, &area->attribute3);
      record->commonEnclosure.nameUpdated = 1;
      record->commonEnclosure.lastAlertNumber = body.number;
      PublishAndFold(PublishCommonEnclosure, context);
      return;
    }
    case TEXT_UNIT_ASSET:
      SleepBeforeReread(context);
      // Only the poll image takes the new text here. No model field changes and no area is
      // published; just the overall condition is updated.
      ReadAttribute(image->ownEnclosureAddress, 5, &own->attribute5.data, &own->attribute5.status,
                    1, 0);
      // The builders take the new text at the next poll.
      if (IsReadUsable(own->attribute5.status)) UpdateOverallCondition(context, 0);
      return;
    default:
      return;
  }
}

static void ConnectorEvent(const AlertBody& body, AgentContext* context) {
  EnclosureRecord* record = nullptr;
  if (!FindEnclosureRecord(body.address, context, &record)) return;
  bool present = body.code == EVENT_CONNECTOR_PRESENT;
  if (body.detail == CONNECTOR_DETAIL_BLADE) {
    // The blade case writes a trap and leaves the model alone: present is changed in the copy
    // only, and nothing is published.
    ServerBladeRecord copy = BladeTrapCopy(record, body);
    copy.present = present ? PRESENCE_PRESENT : PRESENCE_ABSENT;
    ReportBladeTrapEvent(present ? TRAP_BLADE_INSERTED : TRAP_BLADE_REMOVED, &copy);
    return;
  }
  // Unit 1 is entry 0; any other unit, 0 included, falls to entry 1, so the alert's byte can never
  // index past the second connector.
  NetConnectorRecord* connector = &record->netConnectors[body.unit == 1 ? 0 : 1];
  connector->present = present ? PRESENCE_PRESENT : PRESENCE_ABSENT;
  connector->lastAlertNumber = body.number;
  PublishAndFold(PublishNetConnector, context);
}

static void EnclosureReset(const AlertBody& body, AgentContext* context, DWORD* pauseBase) {
  PollImage* image = &context->pollImage;
  // These marks do not depend on the alert's address: one reset alert makes the own enclosure,
  // every power slot in the array, counted or not, and the list due again.
  MarkEnclosureStatusReads(&image->enclosure);
  for (PowerEnclosureSlot& slot : image->powerEnclosures) MarkPowerEnclosureReads(&slot);
  InvalidateRead(&image->listStatus);
  EnclosureRecord* record = nullptr;
  // Only a power enclosure's record takes the flag. The pause base below is raised even when no
  // record fits.
  if (FindEnclosureRecord(body.address, context, &record) && record->isPowerEnclosure != 0) {
    record->powerEnclosure.alertFlag6 = RaisedFlag(body);
    record->powerEnclosure.lastAlertNumber = body.number;
    PublishAndFold(PublishPowerEnclosure, context);
  }
  RaisePauseBase(pauseBase);
}

void DecodeEnclosureAlert(const BYTE* bytes, AgentContext* context, DWORD* pauseBase) {
  AlertBody body = ReadAlertBody(bytes);
  switch (body.code) {
    case EVENT_BLADE_FAULT:
      BladeFault(body, context);
      break;
    case EVENT_BLADE_TRAP:
      BladeTrap(body, context);
      break;
    case EVENT_FUSE:
      Fuse(body, context);
      break;
    case EVENT_POWER_STATE_B:
    // These four share a function whose default branch stands for event 13, so a further code
    // added to this group would be handled as flag 4 or 5 unless it gets its own case there.
    case EVENT_POWER_FLAG_2:
    case EVENT_POWER_FLAG_3:
    case EVENT_POWER_FLAG_4_5:
      PowerEnclosureEvent(body, context);
      break;
    case EVENT_ENCLOSURE_ALERT:
      EnclosureAlertFlag(body, context);
      break;
    case EVENT_ENCLOSURE_BACK:
    case EVENT_ENCLOSURE_GONE:
      EnclosurePresence(body, context, pauseBase);
      break;
    case EVENT_TEXT_CHANGED:
      TextChanged(body, context);
      break;
    case EVENT_CONNECTOR_PRESENT:
    case EVENT_CONNECTOR_REMOVED:
      ConnectorEvent(body, context);
      break;
    case EVENT_ENCLOSURE_RESET:
      EnclosureReset(body, context, pauseBase);
      break;
    default:
      break;
  }
}
