// The agent's contract with the processes that load it: the two exported entries, the
// control codes, the agent states, the set relay's shared block and named events, the
// status values, and the identifiers that the agent reports. The agent, rack-host,
// rackctl and the tests all take these from here; nothing repeats them.
#ifndef RACKAGENT_H
#define RACKAGENT_H

#include "rack_identifiers.h"
#include "rack_platform.h"

// ---- SubServiceControl ----------------------------------------------------------------
// Control codes: the low 16 bits of the first argument; any other code does nothing.
#define CONTROL_START 1u    // configKey names the host's configuration key
#define CONTROL_RUN 2u      // start (or resume) polling
#define CONTROL_PAUSE 3u    // stop polling and close the bus link
#define CONTROL_STOP 4u     // end the worker (at most 20 s)
#define CONTROL_REFRESH 5u  // poll now

// The subkey of the configuration key, and its REG_DWORD value in milliseconds.
#define CONFIG_SUBKEY "ORVRACK"
#define CONFIG_TIMEOUT_VALUE "Timeout"

// ---- SubServiceSetData ----------------------------------------------------------------
// Request codes accepted; every other code is refused.
#define SET_REQUEST_CODE_FIRST 2206u
#define SET_REQUEST_CODE_SECOND 2207u
// The one settable object: first sub-identifier 23; the third names the enclosure.
#define SET_OBJECT_ID 23u
#define SET_VALUE_ON 3
#define SET_VALUE_OFF 4
// Results.
#define SET_RESULT_DONE 0u
#define SET_RESULT_NOT_SETTABLE 1u
#define SET_RESULT_FAILED 2u
#define SET_RESULT_NOT_RUNNING 3u

// ---- the set relay block ----------------------------------------------------------------
// Six 32-bit words in the module's data section "rckData", shared by every process that
// loads the agent: a set request and its answer, and the agent state, written by the
// worker alone and read from any process.
#define SET_RELAY_SECTION "rckData"
#define SET_REQUEST_EVENT_NAME "OrvRackDoSnmpSet4321"
#define SET_COMPLETE_EVENT_NAME "OrvRackSnmpSetComplete4321"

struct SetRelayBlock {
  DWORD setOid0;
  DWORD setOid1;
  DWORD setTarget;   // 1: own enclosure; 2 + k: power-enclosure slot k
  DWORD setValue;    // 3 (on) or 4 (off)
  DWORD setResult;   // 0 done, 2 failed
  DWORD agentState;  // 0, AGENT_IDLE, AGENT_RUNNING, AGENT_EXITING
};
static_assert(sizeof(SetRelayBlock) == 24, "six words");

// Agent states.
#define AGENT_IDLE 1u
#define AGENT_RUNNING 2u
#define AGENT_EXITING 3u

// The state's name as tools show it; "not started" for 0 (and any other value).
inline const char* AgentStateName(DWORD state) {
  switch (state) {
    case AGENT_IDLE:
      return "idle";
    case AGENT_RUNNING:
      return "running";
    case AGENT_EXITING:
      return "exiting";
    default:
      return "not started";
  }
}

// ---- status values ------------------------------------------------------------------------
// Published under SYSTEM\OrvaneServer\Rack as REG_BINARY.
#define STATUS_VALUE_MIB_STATS "MibStats"
#define STATUS_VALUE_SOFTWARE_REVISIONS "SoftwareRevisions"
#define MIB_STATS_SIZE 6
#define SOFTWARE_REVISIONS_SIZE 3973
// "MibStats": byte 0 the value 22, byte 1 the overall condition, bytes 2 to 5 the
// configured "Timeout" in seconds.
#define MIB_STATS_TAG 22
#define MIB_STATS_CONDITION_OFFSET 1
#define MIB_STATS_TIMEOUT_OFFSET 2
#define OVERALL_CONDITION_UNKNOWN 1  // until the first computation
#define OVERALL_CONDITION_OK 2
#define OVERALL_CONDITION_DEGRADED 3
#define OVERALL_CONDITION_FAILED 4

// ---- reports ------------------------------------------------------------------------------
// Every identifier that the agent hands to OrvMgmtReportError, with its name and what it
// means: the report rows of rack_identifiers.h.
struct RackAgentReport {
  DWORD id;
  const char* name;
  const char* meaning;
};

#define RACKAGENT_REPORT_ENTRY(name, id, meaning) {id, #name, meaning},
inline constexpr RackAgentReport kRackAgentReports[] = {
    RACK_REPORT_IDENTIFIERS(RACKAGENT_REPORT_ENTRY)};
#undef RACKAGENT_REPORT_ENTRY

// The entry of an identifier, or null for one that the agent does not report.
inline const RackAgentReport* FindRackAgentReport(DWORD id) {
  for (const RackAgentReport& report : kRackAgentReports) {
    if (report.id == id) return &report;
  }
  return nullptr;
}

// ---- the exported entries -------------------------------------------------------------------
extern "C" {
// The host's entry. configKey points to the open configuration key; only code 1 uses it.
// Code 1 starts the agent; 2, 3, 5 hand the worker its run, pause and refresh commands
// and wait for it; 4 stops the agent. Returns 0 or the status of what failed.
RACK_EXPORT DWORD WINAPI SubServiceControl(DWORD controlCode, PHKEY configKey);

// An SNMP set, from any process that loads the agent: checks the request, hands it to
// the worker through the set relay block and waits up to 3 s for its answer. Returns a
// SET_RESULT_*.
RACK_EXPORT DWORD WINAPI SubServiceSetData(DWORD requestCode, AsnObjectIdentifier* objectId,
                                           AsnAny* value);
}

// The entries' types, for a process that binds them by name.
typedef DWORD(WINAPI* SubServiceControlProc)(DWORD controlCode, PHKEY configKey);
typedef DWORD(WINAPI* SubServiceSetDataProc)(DWORD requestCode, AsnObjectIdentifier* objectId,
                                             AsnAny* value);
#define SUB_SERVICE_CONTROL_NAME "SubServiceControl"
#define SUB_SERVICE_SET_DATA_NAME "SubServiceSetData"

// ---- the poll record: exports of our own, for the host's status ------------------------------
// What the polls did, beside the records (nothing of it is published in a data area or a
// status value): for rack-host, `rackctl status`, `show` and `check`. Times are
// GetTickCount values, of the platform clock the host shares with the agent.
#define POLL_OUTCOME_NONE 0u            // no poll has ended yet
#define POLL_OUTCOME_PUBLISHED 1u       // the poll published the data areas
#define POLL_OUTCOME_NO_LINK 2u         // the bus link could not be opened
#define POLL_OUTCOME_NO_ENCLOSURE 3u    // the enclosure list was empty or unreadable
#define POLL_OUTCOME_PUBLISH_FAILED 4u  // a table writer failed (publishStatus)
#define POLL_OUTCOME_READS_FAILED 5u    // published, but every bus request of it failed

struct RackPollRecord {
  DWORD size;            // set by the caller to sizeof(RackPollRecord)
  DWORD polls;           // polls ended since the library was loaded
  DWORD publications;    // of them, those that published what a bus request returned
  DWORD outcome;         // POLL_OUTCOME_* of the last poll
  DWORD publishStatus;   // the status of the last poll's publication (0: published)
  DWORD startTick;       // the last poll's start
  DWORD durationMs;      // and its length
  DWORD requestsSent;    // bus data requests of the last poll, retries included
  DWORD requestsFailed;  // of them, those the bus library failed
  DWORD publishedTick;   // the end of the last poll that published (valid when publications)
  DWORD linkOpen;        // the bus link is open now
  DWORD waitTimeoutMs;   // the worker's schedule: its current wait (INFINITE while idle)
  DWORD waitTick;        // when that wait began
  DWORD intervalMs;      // the poll interval, "Timeout" raised to 60000
};

// The Windows library exports the two entries above and nothing else, as its host
// expects: these stay inside it there.
#ifdef _WIN32
#define RACK_POLL_RECORD_EXPORT
#else
#define RACK_POLL_RECORD_EXPORT RACK_EXPORT
#endif
extern "C" {
// Fills *record (whose size the caller sets) with the last poll and the link's state.
// ERROR_INVALID_PARAMETER for a null record or a size smaller than this library's.
RACK_POLL_RECORD_EXPORT DWORD WINAPI RackAgentPollRecord(RackPollRecord* record);
// `observer` (or null: none) is called on the worker thread after every poll; it must
// return at once (rack-host writes an eventfd).
RACK_POLL_RECORD_EXPORT DWORD WINAPI RackAgentWatchPolls(void (*observer)(void));
}
typedef DWORD(WINAPI* RackAgentPollRecordProc)(RackPollRecord* record);
typedef DWORD(WINAPI* RackAgentWatchPollsProc)(void (*observer)(void));
#define RACK_AGENT_POLL_RECORD_NAME "RackAgentPollRecord"
#define RACK_AGENT_WATCH_POLLS_NAME "RackAgentWatchPolls"

#endif
