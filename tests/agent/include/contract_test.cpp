// The contract headers hold the values that peers rely on: a report identifier, a word
// of the shared block or a data kind's size that drifts fails here, not in a peer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>

#include "orvipmb.h"
#include "rackagent.h"

namespace {

TEST(ContractReports, EveryIdentifierHasItsValueAndOneName) {
  struct Case {
    DWORD constant;
    DWORD id;
    const char* name;
  };
  const Case cases[] = {
      {REPORT_SYSTEM_KEY_OPEN_FAILED, 0x84351601u, "REPORT_SYSTEM_KEY_OPEN_FAILED"},
      {REPORT_DATA_AREA_CREATE_FAILED, 0x84351602u, "REPORT_DATA_AREA_CREATE_FAILED"},
      {REPORT_KEY_OPEN_FAILED, 0x84351603u, "REPORT_KEY_OPEN_FAILED"},
      {REPORT_TIMEOUT_READ_FAILED, 0x84351604u, "REPORT_TIMEOUT_READ_FAILED"},
      {REPORT_TIMEOUT_NOT_DWORD, 0x84351605u, "REPORT_TIMEOUT_NOT_DWORD"},
      {REPORT_EVENT_CREATE_FAILED, 0x84351606u, "REPORT_EVENT_CREATE_FAILED"},
      {REPORT_COMMAND_SIGNAL_FAILED, 0x84351607u, "REPORT_COMMAND_SIGNAL_FAILED"},
      {REPORT_THREAD_CREATE_FAILED, 0x84351608u, "REPORT_THREAD_CREATE_FAILED"},
      {REPORT_EXIT_POST_FAILED, 0x84351609u, "REPORT_EXIT_POST_FAILED"},
      {REPORT_WAIT_FAILED, 0x8435160Au, "REPORT_WAIT_FAILED"},
      {REPORT_COMMAND_NOT_ACKNOWLEDGED, 0x8435160Bu, "REPORT_COMMAND_NOT_ACKNOWLEDGED"},
      {REPORT_BAD_COMMAND, 0x8435160Cu, "REPORT_BAD_COMMAND"},
      {REPORT_SET_NOT_SETTABLE, 0x84351632u, "REPORT_SET_NOT_SETTABLE"},
      {REPORT_SET_FAILED, 0x84351633u, "REPORT_SET_FAILED"},
      {REPORT_SET_NOT_RUNNING, 0x84351634u, "REPORT_SET_NOT_RUNNING"},
      {REPORT_ALERTS_DROPPED, 0x84351640u, "REPORT_ALERTS_DROPPED"},
      {REPORT_SECTION_UNMAPPED, 0x84351641u, "REPORT_SECTION_UNMAPPED"},
  };
  ASSERT_EQ(std::size(cases), std::size(kRackAgentReports));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id, c.constant);
    const RackAgentReport* report = FindRackAgentReport(c.id);
    ASSERT_NE(nullptr, report);
    EXPECT_STREQ(c.name, report->name);
    EXPECT_GT(std::strlen(report->meaning), 0u);
  }
  std::set<DWORD> ids;
  std::set<std::string> names;
  for (const RackAgentReport& report : kRackAgentReports) {
    EXPECT_TRUE(ids.insert(report.id).second) << std::hex << report.id;
    EXPECT_TRUE(names.insert(report.name).second) << report.name;
  }
}

TEST(ContractReports, OtherIdentifiersAreNotTheAgents) {
  // Several of these sit right beside valid runs: 0x84351600 and 0x8435160D enclose 01 to 0C, and
  // 0x84351631 and 0x84351635 enclose 32 to 34.
  for (DWORD id : {0u, 0x84351600u, 0x8435160Du, 0x84351631u, 0x84351635u, 0xC435048Cu}) {
    EXPECT_EQ(nullptr, FindRackAgentReport(id)) << std::hex << id;
  }
}

// The trap rows as the event log's readers and the MIB's managers rely on them: value,
// event type, the record each carries and the notification's name.
TEST(ContractTraps, EveryTrapHasItsValueTypeRecordAndNotification) {
  struct Case {
    DWORD constant;
    DWORD id;
    const char* name;
    WORD type;
    RackIdentifierKind kind;
    const char* notification;
  };
  const RackIdentifierKind blade = RackIdentifierKind::BladeTrap;
  const RackIdentifierKind enclosure = RackIdentifierKind::EnclosureTrap;
  const Case cases[] = {
      {TRAP_BLADE_ALERT, 0x84350490u, "TRAP_BLADE_ALERT", EVENTLOG_WARNING_TYPE, blade,
       "rackBladeAlertNotification"},
      {TRAP_BLADE_FAULT_1, 0xC435048Cu, "TRAP_BLADE_FAULT_1", EVENTLOG_ERROR_TYPE, blade,
       "rackBladeFault1Notification"},
      {TRAP_BLADE_FAULT_2, 0xC435048Du, "TRAP_BLADE_FAULT_2", EVENTLOG_ERROR_TYPE, blade,
       "rackBladeFault2Notification"},
      {TRAP_BLADE_FAULT_4, 0xC435048Eu, "TRAP_BLADE_FAULT_4", EVENTLOG_ERROR_TYPE, blade,
       "rackBladeFault4Notification"},
      {TRAP_BLADE_FAULT_3, 0xC435048Fu, "TRAP_BLADE_FAULT_3", EVENTLOG_ERROR_TYPE, blade,
       "rackBladeFault3Notification"},
      {TRAP_BLADE_REMOVED, 0x84350492u, "TRAP_BLADE_REMOVED", EVENTLOG_WARNING_TYPE, blade,
       "rackBladeAbsentNotification"},
      {TRAP_BLADE_INSERTED, 0x44350493u, "TRAP_BLADE_INSERTED", EVENTLOG_INFORMATION_TYPE, blade,
       "rackBladePresentNotification"},
      {TRAP_ENCLOSURE_BACK, 0x44350479u, "TRAP_ENCLOSURE_BACK", EVENTLOG_INFORMATION_TYPE,
       enclosure, "rackEnclosurePresence2Notification"},
      {TRAP_ENCLOSURE_GONE, 0x4435047Au, "TRAP_ENCLOSURE_GONE", EVENTLOG_INFORMATION_TYPE,
       enclosure, "rackEnclosurePresence3Notification"},
  };
  size_t traps = 0;
  for (const RackIdentifier& row : kRackIdentifiers)
    traps += row.kind != RackIdentifierKind::Report;
  ASSERT_EQ(std::size(cases), traps);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id, c.constant);
    const RackIdentifier* row = FindRackIdentifier(c.id);
    ASSERT_NE(nullptr, row);
    EXPECT_STREQ(c.name, row->name);
    EXPECT_EQ(c.type, row->eventType());
    EXPECT_EQ(c.kind, row->kind);
    EXPECT_STREQ(c.notification, row->notification);
    EXPECT_GT(std::strlen(row->meaning), 0u);
    EXPECT_EQ(nullptr, FindRackAgentReport(c.id));
  }
}

// Every report is recorded as a warning, and the rule types any identifier by its top bits.
TEST(ContractReports, EventTypesFollowTheTopTwoBits) {
  for (const RackAgentReport& report : kRackAgentReports)
    EXPECT_EQ(EVENTLOG_WARNING_TYPE, MessageEventType(report.id)) << report.name;
  EXPECT_EQ(EVENTLOG_SUCCESS, MessageEventType(0x3FFFFFFFu));
  EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, MessageEventType(0x40000000u));
  EXPECT_EQ(EVENTLOG_WARNING_TYPE, MessageEventType(0xBFFFFFFFu));
  EXPECT_EQ(EVENTLOG_ERROR_TYPE, MessageEventType(0xC0000000u));
}

TEST(ContractSetRelay, TheSharedBlockIsSixWordsInOrder) {
  // The last word starts at 20 and ends at 24, so there is no padding. The offsets are needed as
  // well, since swapping two words would leave the size unchanged.
  EXPECT_EQ(24u, sizeof(SetRelayBlock));
  EXPECT_EQ(0u, offsetof(SetRelayBlock, setOid0));
  EXPECT_EQ(4u, offsetof(SetRelayBlock, setOid1));
  EXPECT_EQ(8u, offsetof(SetRelayBlock, setTarget));
  EXPECT_EQ(12u, offsetof(SetRelayBlock, setValue));
  EXPECT_EQ(16u, offsetof(SetRelayBlock, setResult));
  EXPECT_EQ(20u, offsetof(SetRelayBlock, agentState));
}

TEST(ContractSetRelay, TheRequestArrivesInTheSnmpLayouts) {
  // The value's type tag is byte 0 and its integer bytes 4 to 7; the object identifier
  // is a count followed by the array.
  EXPECT_EQ(0u, offsetof(AsnAny, asnType));
  // The union holds a pointer, so with 8-byte pointers natural alignment would move it to offset
  // 8; offset 4 depends on the packing.
  EXPECT_EQ(4u, offsetof(AsnAny, asnValue));
  EXPECT_EQ(4u, sizeof(AsnAny::asnValue.number));
  // As on Windows: the union is as large as its largest form, the octet string (pointer,
  // length, flag), packed to 4 bytes.
  EXPECT_EQ(4u + sizeof(AsnOctetString), sizeof(AsnAny));
  // Written in terms of the pointer size so that it holds for either width: 12 bytes with 4-byte
  // pointers, 16 with 8-byte ones.
  EXPECT_EQ(sizeof(void*) + 8u, sizeof(AsnOctetString));
  EXPECT_EQ(0u, offsetof(AsnObjectIdentifier, idLength));
  EXPECT_EQ(2, ASN_INTEGER);
}

TEST(ContractStates, NamesOfTheAgentStates) {
  const struct {
    DWORD state;
    const char* name;
  } cases[] = {{0, "not started"},         {AGENT_IDLE, "idle"}, {AGENT_RUNNING, "running"},
               {AGENT_EXITING, "exiting"}, {4, "not started"},   {0xFFFFFFFFu, "not started"}};
  for (const auto& c : cases) EXPECT_STREQ(c.name, AgentStateName(c.state)) << c.state;
  // The rows above use the constants themselves, so most renumberings would pass there; the
  // literals pin the values.
  EXPECT_EQ(1u, AGENT_IDLE);
  EXPECT_EQ(2u, AGENT_RUNNING);
  EXPECT_EQ(3u, AGENT_EXITING);
}

TEST(ContractBus, EveryDataKindHasItsSize) {
  // Kinds 6 and 10 and everything past 11 do not exist.
  const uint32_t sizes[] = {0, 400, 96, 36, 20, 20, 0, 312, 312, 316, 0, 112, 0};
  // The index is the kind: sizes[7] is 312 for kind 7, and the last element probes kind 12, just
  // past the end.
  for (uint32_t kind = 0; kind < std::size(sizes); ++kind) {
    EXPECT_EQ(sizes[kind], BusKindSize(kind)) << kind;
  }
  EXPECT_EQ(0u, BusKindSize(0xFFFFFFFFu));
}

TEST(ContractBus, TenEntryPointsInBindingOrder) {
// Turns each entry of the list macro into a string literal and a comma, so the array follows the
// header's own order.
#define NAME(name) #name,
  const char* names[] = {ORVIPMB_ENTRY_POINTS(NAME)};
#undef NAME
  const char* expected[] = {"whoami",
                            "is_server_enclosure",
                            "ipmb_get_data_ex",
                            "ipmb_set_data",
                            "start_dispatch_client",
                            "stop_dispatch_client",
                            "setup_alert_handler",
                            "remove_alert_handler",
                            "extract_strings",
                            "extract_multi_strings"};
  // Fatal because the loop indexes names by the length of expected and would run past a shorter
  // list.
  ASSERT_EQ(std::size(expected), std::size(names));
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_STREQ(expected[i], names[i]);
}

}  // namespace
