// Alert decoding: one dequeued alert turned into changes of the MIB table model (single
// fields, republished at once with the overall condition) and marks on the poll image
// (the reads the alert made stale, requested again by the next poll). Power alerts
// (kind 11) and blade alerts (kind 14) are decoded here, enclosure alerts (kind 34) in
// enclosure_alerts.cpp; some of them record traps in the event log (trap_records.h).
//
// Worker thread only: the model and the poll image are touched without a lock. The
// delays and reads of the decoders go through the platform clock and block the worker;
// a pending command cuts the delays short (AlertDelay).
#ifndef RACK_ALERT_DECODING_H
#define RACK_ALERT_DECODING_H

#include "buslink/alert_queue.h"
#include "core/agent_context.h"
#include "rack_platform.h"

// The body starts at data byte 5 of the alert record.
#define ALERT_BODY_OFFSET 5
#define ALERT_BODY_SIZE 10

#define ALERT_KIND_POWER 11u
#define ALERT_KIND_BLADE 14u
#define ALERT_KIND_ENCLOSURE 34u

// Event states compared by the decoders.
#define ALERT_STATE_DEGRADED 9u
#define ALERT_STATE_FAILED 15u
#define ALERT_STATE_RAISED_ABOVE 6u  // a state above 6 sets a flag

#define ALERT_PAUSE_FLOOR_MS 2000u       // every alert raises the pause base to this
#define ALERT_PAUSE_LONG_MS 30000u       // events 10 and 21 raise it to this
#define SUPPLY_SETTLE_SLEEP_MS 2000u     // power event 5: sleep between reads
#define SUPPLY_SETTLE_TRIES 30u          // power event 5: at most this many reads
#define SUPPLY_INITIALISING 0x80u        // byte 30 of a supply still starting
#define ENCLOSURE_PRESENCE_STEPS 150u    // events 9, 10: (rand % 150) x 100 ms
#define ENCLOSURE_PRESENCE_STEP_MS 100u  //
#define ATTRIBUTE_REREAD_SPREAD 2000u    // event 11: rand % 2000 + 2000 ms
#define ATTRIBUTE_REREAD_BASE_MS 2000u

// Byte 30 of a supply-status read and its two 3-byte values.
#define SUPPLY_STATUS_FLAGS 30
#define SUPPLY_STATUS_FLAG_FAILED 0x04u
#define SUPPLY_STATUS_FLAG_DEGRADED 0x40u
#define SUPPLY_STATUS_VALUES 13
#define SUPPLY_STATUS_VALUES_SIZE 6

#define TRAP_RECORD_TEXT_SIZE 32  // texts copied from attribute reads into records

// The fields of an alert body, read once.
struct AlertBody {
  BYTE kind;
  BYTE code;
  BYTE number;  // stored, zero-extended, as lastAlertNumber
  BYTE state;
  WORD address;  // byte 6 high, byte 7 low
  BYTE unit;
  BYTE detail;
};

// Reads the ten body bytes that the decoders use.
AlertBody ReadAlertBody(const BYTE* body);

// State 9: degraded (3); 15: failed (4); any other: ok (2).
DWORD ConditionFromState(BYTE state);

// Marking a read: refresh keeps READ_VALID (the builders still use the old data),
// invalidate clears it. Neither touches READ_FAILED, READ_HOLD or the failure mark.
void RefreshRead(DWORD* status);
void InvalidateRead(DWORD* status);

void ProcessAlert(const AlertRecord* record, AgentContext* context, DWORD* pauseBase);
void DecodePowerAlert(const BYTE* body, AgentContext* context);
void DecodeBladeAlert(const BYTE* body, AgentContext* context);
void DecodeEnclosureAlert(const BYTE* body, AgentContext* context, DWORD* pauseBase);

// Lookups: 1 when found, else 0; the outputs are null when nothing was found. The
// model's and the poll image's counts are taken no further than their containers.
DWORD FindPolledEnclosure(WORD address, AgentContext* context, EnclosureArea** area,
                          PowerEnclosureSlot** slot);
DWORD FindEnclosureRecord(WORD address, AgentContext* context, EnclosureRecord** record);
DWORD FindPowerSupplyRecord(WORD address, BYTE bay, AgentContext* context,
                            PowerSupplyRecord** supply);
DWORD FindFuseRecord(WORD address, BYTE position, BYTE group, AgentContext* context,
                     CommonEnclosureFuseRecord** fuse);

// Invalidates the area's 5/0 and 11/3 reads.
void MarkEnclosureStatusReads(EnclosureArea* area);
// Invalidates the slot's 4/0, 2/0, 11/6, 9/11, 8/12, 9/12 and 7/12 reads and both reads
// of all six supply slots.
void MarkPowerEnclosureReads(PowerEnclosureSlot* slot);

// A delay of the alert handling (the decoders' sleeps, the spacing and the pause of the
// worker's drain) that a pending command cuts short, so that no alert holds a command or
// the stop for its whole length: a wait on the command event, which is set again for the
// worker's own wait when it ended the delay. Returns 1 when a command cut it short. A
// context without a command event (no worker) sleeps the whole delay.
DWORD AlertDelay(AgentContext* context, DWORD milliseconds);

// Copies the text of an attribute read (up to its first NUL, at most 32 bytes) into a
// 32-byte record field and pads it with NUL bytes, whatever the read's status says.
void CopyAttributeText32(char* dest, const AttributeRead* read);

#endif
