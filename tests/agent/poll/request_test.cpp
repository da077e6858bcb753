// The request core: when a read is due, the single retry after 500 ms, the status word
// after each outcome, and the FRU descriptor repair.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakebus_fixture.h"
#include "poll/bus_request.h"

namespace {

using polltest::FakeBusTest;

// Runs the read operations against a fake bus whose scripted results and request log show what
// each call sent. The state that links one call to the next is the read's status word: it goes in
// saying whether the read is due and comes out saying how it ended. One table drives RequestRead
// itself through the status combinations, a second checks the command and kind that each typed
// read adds on top, and a third covers the descriptor repair that ReadFru makes after the request
// step.
const DWORD kMark = READ_FAIL_MARK_ONE;
const DWORD kOtherBits = 0x00ABC000;  // bits 4 to 23 pass through untouched

struct DueCase {
  const char* label;
  DWORD before;
  // Nonzero makes the read due whatever the status word says; a hold then still keeps the request
  // off the bus.
  DWORD full;
  DWORD busResult;  // what every get returns
  DWORD calls;      // gets expected
  DWORD after;
  // What RequestRead returns: the result of the last get, or 0 when none was sent.
  DWORD result;
  DWORD sleeps;  // 500 ms sleeps expected
};
void PrintTo(const DueCase& c, std::ostream* os) {
  *os << c.label;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one in FakeBusTest.
class RequestReadDue : public FakeBusTest, public ::testing::WithParamInterface<DueCase> {};

TEST_P(RequestReadDue, DecidesAndRecords) {
  const DueCase& c = GetParam();
  fakebus_set_default_get_result(c.busResult);
  BYTE data[DK_ATTRIBUTE_SIZE];
  // A known fill makes any write to the caller's buffer visible, including one on a path that
  // sends nothing.
  memset(data, 0x5A, sizeof(data));
  DWORD read = c.before;

  DWORD result = RequestRead(0x53, 0x20, 6, DK_ATTRIBUTE, data, &read, c.full, 0);

  EXPECT_EQ(c.result, result);
  EXPECT_EQ(c.after, read) << std::hex << read;
  EXPECT_EQ(c.calls, fakebus_request_count(FAKEBUS_OP_GET));
  // The parentheses build c.sleeps copies of the delay, so 0 gives an empty list and 1 gives a
  // single 500.
  EXPECT_EQ(std::vector<DWORD>(c.sleeps, REQUEST_RETRY_SLEEP_MS), Sleeps());
  // The fake writes nothing on failure or without scripted data: the core never does.
  for (BYTE b : data) ASSERT_EQ(0x5A, b);
}

// Columns are before, full, bus result, gets, after, result and sleeps. RefreshBothFail, for
// example, starts valid with a refresh mark, gets 0xFFFFFFFF twice with one sleep between, and
// ends failed and marked with bits 4 to 23 kept. The hold cases that are due script a bus result
// of 7, so a request sent by mistake would show in the result as well as in the count.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestReadDue,
    ::testing::Values(
        // Not full: only refresh marks and unretried failures are due.
        DueCase{"NeverRead", 0, 0, 0, 0, 0, 0, 0},
        DueCase{"Valid", READ_VALID, 0, 0, 0, READ_VALID, 0, 0},
        DueCase{"Refresh", READ_REFRESH, 0, 0, 1, READ_VALID, 0, 0},
        DueCase{"RefreshKeepsOtherBits", READ_REFRESH | READ_VALID | kOtherBits, 0, 0, 1,
                READ_VALID | kOtherBits, 0, 0},
        DueCase{"OwnFailureNotRetried", READ_FAILED | kMark, 0, 0, 0, READ_FAILED | kMark, 0, 0},
        DueCase{"MarkedFailureRetried", READ_FAILED, 0, 0, 1, READ_VALID, 0, 0},
        DueCase{"RefreshOverridesFailureMark", READ_FAILED | kMark | READ_REFRESH, 0, 0, 1,
                READ_VALID, 0, 0},
        DueCase{"HoldNotDueStays", READ_HOLD | READ_VALID, 0, 0, 0, READ_HOLD | READ_VALID, 0, 0},
        DueCase{"HoldDueSendsNothing", READ_HOLD | READ_REFRESH | READ_FAILED | kMark, 0, 7, 0,
                READ_VALID, 0, 0},
        // Full: everything is due, a hold still suppresses the request.
        DueCase{"FullNeverRead", 0, 1, 0, 1, READ_VALID, 0, 0},
        DueCase{"FullOwnFailure", READ_FAILED | kMark, 1, 0, 1, READ_VALID, 0, 0},
        DueCase{"FullHold", READ_HOLD | READ_FAILED | kMark | kOtherBits, 1, 7, 0,
                READ_VALID | kOtherBits, 0, 0},
        // Both tries fail: the last result, one sleep, failed and marked, marks cleared.
        DueCase{"FullBothFail", READ_VALID | READ_REFRESH, 1, 7, 2, READ_FAILED | kMark, 7, 1},
        DueCase{"RefreshBothFail", READ_VALID | READ_REFRESH | kOtherBits, 0, 0xFFFFFFFF, 2,
                READ_FAILED | kMark | kOtherBits, 0xFFFFFFFF, 1}),
    [](const ::testing::TestParamInfo<DueCase>& info) { return std::string(info.param.label); });

TEST_F(FakeBusTest, RetrySucceedsAfterOneSleepOf500ms) {
  // Calls are numbered from 1, so the first get returns 7 and the second falls back to success.
  fakebus_set_get_call_result(1, 7);
  // A failure with its own mark is not due by itself; the full argument of 1 in the call below is
  // what sends it.
  DWORD read = READ_FAILED | kMark;
  BYTE data[DK_SUMMARY_SIZE] = {};
  EXPECT_EQ(0u, ReadSummary(0x21, &data, &read, 1, 0));
  EXPECT_EQ(READ_VALID, read);
  // Braces make a list with the one element 500; parentheses would make 500 zeros.
  EXPECT_EQ(std::vector<DWORD>{500}, Sleeps());
  std::vector<FakebusRequest> gets = Gets();
  ASSERT_EQ(2u, gets.size());
  // The retry must repeat the request unchanged, so both log entries are held to the same command,
  // address, index and kind.
  for (const FakebusRequest& g : gets) {
    EXPECT_EQ(0x44u, g.command);
    EXPECT_EQ(0x21u, g.address);
    EXPECT_EQ(0u, g.index);
    EXPECT_EQ(DK_SUMMARY, g.kind);
  }
  EXPECT_EQ(7u, gets[0].result);
  EXPECT_EQ(0u, gets[1].result);
}

// Each read operation fixes its command and data kind, passes address and index through,
// and hands the buffer of exactly its kind's size to the library.
struct OpCase {
  const char* label;
  // Hides the different signatures of the read operations: it takes only the status word, and the
  // address, index and buffer are bound inside.
  std::function<DWORD(DWORD* read)> call;
  DWORD command, address, index, kind;
};
void PrintTo(const OpCase& c, std::ostream* os) {
  *os << c.label;
}

class ReadOperations : public FakeBusTest, public ::testing::WithParamInterface<OpCase> {};

TEST_P(ReadOperations, SendCommandAndKind) {
  const OpCase& c = GetParam();
  // The fake fills as many bytes as the kind has; a short buffer would show under ASan.
  std::vector<BYTE> pattern(DK_ENCLOSURE_LIST_SIZE, 0x11);
  // Address and index are wildcards, so an operation that passes the wrong ones still gets data
  // and is caught by the log checks below.
  fakebus_set_data(c.kind, FAKEBUS_ANY, FAKEBUS_ANY, pattern.data(), (uint32_t)pattern.size());
  // A status of 0 is not due, so the request depends on each bound call passing 1 for full.
  DWORD read = 0;
  EXPECT_EQ(0u, c.call(&read));
  EXPECT_EQ(READ_VALID, read);
  std::vector<FakebusRequest> gets = Gets();
  ASSERT_EQ(1u, gets.size());
  EXPECT_EQ(c.command, gets[0].command);
  EXPECT_EQ(c.address, gets[0].address);
  EXPECT_EQ(c.index, gets[0].index);
  EXPECT_EQ(c.kind, gets[0].kind);
}

// N is deduced from the operation's pointer-to-array parameter, which gives a buffer of exactly
// the size the operation declares. The lambda captures by value because it outlives this call. The
// static buffer is shared by operations with the same N, which is harmless as long as no test
// looks at its contents.
template <size_t N>
std::function<DWORD(DWORD*)> Op(DWORD (*op)(DWORD, DWORD, BYTE (*)[N], DWORD*, DWORD, DWORD),
                                DWORD address, DWORD index) {
  return [=](DWORD* read) {
    static BYTE buffer[N];
    return op(address, index, &buffer, read, 1, 0);
  };
}
// Overload for operations without an index parameter; their rows in the table expect index 0 on
// the bus.
template <size_t N>
std::function<DWORD(DWORD*)> Op(DWORD (*op)(DWORD, BYTE (*)[N], DWORD*, DWORD, DWORD),
                                DWORD address) {
  return [=](DWORD* read) {
    static BYTE buffer[N];
    return op(address, &buffer, read, 1, 0);
  };
}

// Commands and kinds are literal numbers, so a changed constant fails here. Several operations
// share a command and differ only in kind: the three status reads all send 0x48, with kinds 3, 4
// and 5. Distinct indexes such as 147 and 9 show that the index is passed through.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadOperations,
    ::testing::Values(OpCase{"EnclosureList",
                             [](DWORD* read) {
                               // ReadEnclosureList takes a struct and neither address nor index,
                               // so Op cannot wrap it.
                               static EnclosureList list;
                               return ReadEnclosureList(&list, read, 1, 0);
                             },
                             0x44, 0, 0, 1},
                      OpCase{"Summary", Op(ReadSummary, 0x31), 0x44, 0x31, 0, 2},
                      OpCase{"SupplyStatus", Op(ReadSupplyStatus, 0x31, 4), 0x48, 0x31, 4, 3},
                      OpCase{"PowerStatus", Op(ReadPowerStatus, 0x31), 0x48, 0x31, 0, 4},
                      OpCase{"EnclosureStatus", Op(ReadEnclosureStatus, 0x20), 0x48, 0x20, 0, 5},
                      OpCase{"Text7", Op(ReadText7, 0x20, 147), 0x50, 0x20, 147, 7},
                      OpCase{"Text5", Op(ReadText5, 0x20, 2), 0x43, 0x20, 2, 8},
                      OpCase{"Fru", Op(ReadFru, 0x20, 9), 0x42, 0x20, 9, 9},
                      OpCase{"Attribute", Op(ReadAttribute, 0x20, 6), 0x53, 0x20, 6, 0x0B}),
    [](const ::testing::TestParamInfo<OpCase>& info) { return std::string(info.param.label); });

struct RepairCase {
  const char* label;
  DWORD before[3];  // words at 290, 294, 298
  DWORD after[3];
};
void PrintTo(const RepairCase& c, std::ostream* os) {
  *os << c.label;
}

class FruRepair : public FakeBusTest, public ::testing::WithParamInterface<RepairCase> {};

// While word six is zero, word five moves into word six and word four is copied into word five;
// word four keeps its value. Words {5, 9, 0} thus become {5, 5, 9}, while a nonzero word six
// leaves all three alone.
TEST_P(FruRepair, ShiftsDescriptorWordsWhenWordSixIsZero) {
  const RepairCase& c = GetParam();
  BYTE fru[DK_FRU_SIZE];
  memset(fru, 0xEE, sizeof(fru));
  for (int i = 0; i < 3; ++i) BusPutDword32(fru + FRU_DESCRIPTOR_WORD4_OFFSET + 4 * i, c.before[i]);
  // Not due: the repair runs on the data as it stands, without a request.
  DWORD read = READ_VALID;
  EXPECT_EQ(0u, ReadFru(0x20, 2, &fru, &read, 0, 0));
  EXPECT_EQ(0u, fakebus_request_count(FAKEBUS_OP_GET));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.after[i], BusDword32(fru + FRU_DESCRIPTOR_WORD4_OFFSET + 4 * i)) << i;
  }
  // Nothing else of the record moves.
  for (int i = 0; i < DK_FRU_SIZE; ++i) {
    // Skips the twelve bytes of the three words, 290 to 301; every other byte must still hold the
    // fill.
    if (i >= FRU_DESCRIPTOR_WORD4_OFFSET && i < FRU_DESCRIPTOR_WORD6_OFFSET + 4) continue;
    ASSERT_EQ(0xEE, fru[i]) << i;
  }
}

// FirstOfTwoCalls ends with word six still zero, so a further call would shift again; the test
// after this table follows that second step.
INSTANTIATE_TEST_SUITE_P(Table, FruRepair,
                         ::testing::Values(RepairCase{"Shift", {5, 9, 0}, {5, 5, 9}},
                                           RepairCase{"WordSixSet", {5, 9, 3}, {5, 9, 3}},
                                           RepairCase{"FirstOfTwoCalls", {5, 0, 0}, {5, 5, 0}},
                                           RepairCase{"AllZero", {0, 0, 0}, {0, 0, 0}}),
                         [](const ::testing::TestParamInfo<RepairCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(FakeBusTest, FruRepairRunsAfterEveryCallIncludingFailures) {
  BYTE fru[DK_FRU_SIZE] = {};
  BusPutDword32(fru + FRU_DESCRIPTOR_WORD4_OFFSET, 5);
  DWORD read = READ_VALID;
  // The first call turns {5, 0, 0} into {5, 5, 0} and the second into {5, 5, 5}. Word six is then
  // nonzero, so further calls would change nothing.
  ReadFru(0x20, 2, &fru, &read, 0, 0);
  ReadFru(0x20, 2, &fru, &read, 0, 0);
  EXPECT_EQ(5u, BusDword32(fru + FRU_DESCRIPTOR_WORD5_OFFSET));
  EXPECT_EQ(5u, BusDword32(fru + FRU_DESCRIPTOR_WORD6_OFFSET));

  // After a failed request as well; the result is the request's.
  memset(fru, 0, sizeof(fru));
  BusPutDword32(fru + FRU_DESCRIPTOR_WORD4_OFFSET, 5);
  BusPutDword32(fru + FRU_DESCRIPTOR_WORD5_OFFSET, 9);
  // The default applies to the retry too, so both tries fail with 7.
  fakebus_set_default_get_result(7);
  // The fake writes no data on failure, so the repair works on the words set above, {5, 9, 0}, and
  // leaves {5, 5, 9}. It must not replace the 7 with a success.
  EXPECT_EQ(7u, ReadFru(0x20, 2, &fru, &read, 1, 0));
  EXPECT_EQ(READ_FAILED | kMark, read);
  EXPECT_EQ(5u, BusDword32(fru + FRU_DESCRIPTOR_WORD5_OFFSET));
  EXPECT_EQ(9u, BusDword32(fru + FRU_DESCRIPTOR_WORD6_OFFSET));
}

}  // namespace
