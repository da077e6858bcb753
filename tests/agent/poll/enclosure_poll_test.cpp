// The enclosure poll against a scripted bus: power-enclosure selection, bay limits, the
// attribute-3 fill of linked enclosures, the request order of a full poll, and the
// early ends of a poll.
#include "poll/enclosure_poll.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "expected_requests.h"
#include "fakebus_fixture.h"
#include "list_builder.h"

namespace {

using polltest::EntrySpec;
using polltest::FakeBusTest;
using polltest::Req;

// Runs whole polls, or single supply polls, against a scripted bus and checks the image they fill
// and the requests they send. The fixture scripts who the agent is, which types are server
// enclosures, and what list, summaries and attribute texts the bus returns; a test then calls the
// poll and compares image fields or the logged reads with expected values. Scripts must be in
// place before the poll call, and a test that resets the fake midway has to script its answers
// again. The parameterized suites cover selection, bay limits and the name fill, one table row per
// case.
const WORD kOwn = 0x20;
const WORD kServerType = 0x0010;

class PollTest : public FakeBusTest {
 protected:
  // The base set-up goes first because it resets the fake bus, which would otherwise drop the
  // answers scripted here.
  void SetUp() override {
    FakeBusTest::SetUp();
    image_ = new PollImage();
    // The poll reads status marks and older contents from the image, so it must start zeroed;
    // tests that need stale data plant it afterwards.
    memset(image_, 0, sizeof(*image_));
    fakebus_set_whoami(kOwn, 0x85, 0);
    fakebus_set_server_enclosure(FAKEBUS_ANY, 0);
    // With this exception to the general answer of 0, an entry of type 0x10 is never a candidate
    // for a power slot, while 0x21 or 0x22 is.
    fakebus_set_server_enclosure(kServerType, 1);
  }
  void TearDown() override {
    delete image_;
    FakeBusTest::TearDown();
  }

  void ScriptList(std::initializer_list<EntrySpec> entries) {
    EnclosureList list = polltest::MakeList(entries);
    fakebus_set_data(DK_ENCLOSURE_LIST, 0, 0, &list, sizeof(list));
  }
  // A summary with a signed bay count and the occupied bays (first 16-bit value non-zero).
  static void ScriptSummary(WORD address, int32_t bayCount, std::vector<int> occupied) {
    BYTE summary[DK_SUMMARY_SIZE] = {};
    // The cast keeps the bit pattern of a negative count, so -2 goes out as 0xFFFFFFFE and tests
    // the signed reading.
    BusPutDword32(summary + SUMMARY_BAY_COUNT_OFFSET, (DWORD)bayCount);
    // Occupied bays are marked independently of the reported count, which lets a case occupy a bay
    // beyond the limit and prove that it is not visited.
    for (int b : occupied) polltest::Put16(summary + SUMMARY_BAY_OFFSET(b), 0x0101);
    fakebus_set_data(DK_SUMMARY, 0, address, summary, sizeof(summary));
  }
  // Scripts an attribute whose bytes outside the text and its one terminator hold the fill value.
  // With an empty text and fill 0xCC, a single NUL is followed by 0xCC bytes, so missing padding
  // becomes visible. The text must fit behind the offset with its terminator; nothing checks this.
  static void ScriptAttributeText(WORD address, DWORD index, const char* text, BYTE fill) {
    BYTE data[DK_ATTRIBUTE_SIZE];
    memset(data, fill, sizeof(data));
    memset(data + ATTRIBUTE_TEXT_OFFSET, 0, strlen(text) + 1);
    memcpy(data + ATTRIBUTE_TEXT_OFFSET, text, strlen(text));
    fakebus_set_data(DK_ATTRIBUTE, index, address, data, sizeof(data));
  }
  std::vector<Req> GetReqs() {
    std::vector<Req> out;
    // Copies just the four fields that make up a request, so logged reads compare directly with
    // the expected sequences.
    for (const FakebusRequest& r : Gets()) out.push_back({r.command, r.address, r.index, r.kind});
    return out;
  }
  std::vector<DWORD> Addresses() {
    std::vector<DWORD> out;
    // Stops at the count, so a slot left over from an earlier selection does not appear in the
    // result.
    for (DWORD k = 0; k < image_->powerEnclosureCount; ++k) {
      out.push_back(image_->powerEnclosures[k].address);
    }
    return out;
  }

  PollImage* image_ = nullptr;
};

// ---- selection --------------------------------------------------------------------------

struct SelectionCase {
  const char* label;
  std::vector<EntrySpec> entries;
  DWORD nonServerAnswer;  // is_server_enclosure for every type but kServerType
  // Addresses in slot order; the comparison therefore checks order as well as membership.
  std::vector<DWORD> expected;
};
// Found by gtest through the namespace of the type; a failing case is then shown by its label
// instead of its raw bytes.
void PrintTo(const SelectionCase& c, std::ostream* os) {
  *os << c.label;
}

class Selection : public PollTest, public ::testing::WithParamInterface<SelectionCase> {};

// The own entry supplies the group to match, 4 in these cases. In GroupMatch 0x40 drops out
// because its group is 5. OwnEntryNotSkipped gives the own enclosure type 0x21, so it takes the
// second slot and 0x31 finds none left. UnboundAnswerSelectsNone shows that an enclosure qualifies
// on the answer 0, not on any answer other than 1, and that an empty selection still returns 0.
TEST_P(Selection, TakesNonServerEnclosuresOfTheOwnGroupInListOrder) {
  const SelectionCase& c = GetParam();
  EnclosureList list = polltest::MakeList({});
  // The entries come as a vector, which ScriptList cannot take, so the list is built entry by
  // entry and its count set at the end.
  for (size_t i = 0; i < c.entries.size(); ++i) polltest::SetEntry(&list, (int)i, c.entries[i]);
  polltest::SetCount(&list, (int32_t)c.entries.size());
  fakebus_set_data(DK_ENCLOSURE_LIST, 0, 0, &list, sizeof(list));
  fakebus_set_server_enclosure(FAKEBUS_ANY, c.nonServerAnswer);
  fakebus_set_server_enclosure(kServerType, 1);

  EXPECT_EQ(0u, PollEnclosures(image_, 1, 0));
  EXPECT_EQ(c.expected, Addresses());
  for (DWORD k = 0; k < image_->powerEnclosureCount; ++k) {
    EXPECT_EQ(4, image_->powerEnclosures[k].group);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Selection,
    ::testing::Values(
        SelectionCase{"GroupMatch",
                      {{kOwn, kServerType, 4, "OWN"}, {0x30, 0x21, 4, "P4"}, {0x40, 0x22, 5, "P5"}},
                      0,
                      {0x30}},
        SelectionCase{"FirstTwoOnly",
                      {{kOwn, kServerType, 4, "OWN"},
                       {0x30, 0x21, 4, "A"},
                       {0x31, 0x21, 4, "B"},
                       {0x32, 0x21, 4, "C"}},
                      0,
                      {0x30, 0x31}},
        SelectionCase{"OwnEntryNotSkipped",
                      {{0x30, 0x21, 4, "A"}, {kOwn, 0x21, 4, "OWN"}, {0x31, 0x21, 4, "B"}},
                      0,
                      {0x30, kOwn}},
        SelectionCase{"UnboundAnswerSelectsNone",
                      {{kOwn, kServerType, 4, "OWN"}, {0x30, 0x21, 4, "A"}},
                      0xFFFFFFFF,
                      {}}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) {
      // The label becomes part of the test name, so it must be unique within the table and use
      // only letters, digits or underscores.
      return std::string(info.param.label);
    });

// Without an own entry there is no group to match, so 0x30 is not polled although its type would
// qualify. The enclosure area is cleared before it is read: the stale link 0x55 causes no
// attribute request, and the expected area requests carry no links.
TEST_F(PollTest, OwnEnclosureMissingPollsAreaButKeepsPowerSlots) {
  image_->powerEnclosureCount = 2;
  image_->powerEnclosures[1].address = 0x77;
  image_->enclosure.link1.address = 0x55;
  strcpy(image_->enclosure.name, "stale");
  ScriptList({{0x30, 0x21, 4, "A"}});

  EXPECT_EQ(1u, PollEnclosures(image_, 1, 0));
  EXPECT_EQ(2u, image_->powerEnclosureCount);
  EXPECT_EQ(0x77, image_->powerEnclosures[1].address);
  EXPECT_EQ(0, image_->enclosure.typeCode);
  EXPECT_EQ('\0', image_->enclosure.name[0]);
  EXPECT_EQ(0, image_->enclosure.link1.address);
  std::vector<Req> expected = polltest::HeadRequests(kOwn);
  polltest::Append(&expected, polltest::AreaRequests(kOwn, 0, 0));
  EXPECT_EQ(expected, GetReqs());
}

// Both failures return the bus result 31 before the enclosure area is touched, hence the name that
// survives. The request counts fit a second try of a failed read: two list requests, or one list
// request and two for the own summary.
TEST_F(PollTest, FailedListOrOwnSummaryEndsThePoll) {
  struct Case {
    DWORD kind;
    DWORD requests;
  };
  for (Case c : {Case{DK_ENCLOSURE_LIST, 2}, Case{DK_SUMMARY, 3}}) {
    fakebus_reset();
    fakebus_set_whoami(kOwn, 0x85, 0);
    ScriptList({{kOwn, kServerType, 4, "OWN"}});
    fakebus_add_get_result(c.kind, FAKEBUS_ANY, FAKEBUS_ANY, 31, 0, 0);
    memset(image_, 0, sizeof(*image_));
    strcpy(image_->enclosure.name, "kept");

    EXPECT_EQ(31u, PollEnclosures(image_, 1, 0)) << c.kind;
    EXPECT_EQ(c.requests, fakebus_request_count(FAKEBUS_OP_GET)) << c.kind;
    EXPECT_STREQ("kept", image_->enclosure.name);
    EXPECT_EQ(kOwn, image_->ownEnclosureAddress);  // whoami has run
    EXPECT_EQ(0x85, image_->ownBusAddress);
  }
}

TEST_F(PollTest, NonFullPollWithValidListSelectsAnewWithoutWhoamiOrList) {
  ScriptList({{kOwn, kServerType, 4, "OWN"}, {0x30, 0x21, 4, "A"}, {0x31, 0x21, 4, "B"}});
  ASSERT_EQ(0u, PollEnclosures(image_, 1, 0));
  ASSERT_EQ(2u, image_->powerEnclosureCount);
  ASSERT_EQ(READ_VALID, image_->listStatus);

  // The second enclosure turns into a server enclosure; the stored list still names it.
  fakebus_reset();
  fakebus_set_whoami(kOwn, 0x85, 0);
  fakebus_set_server_enclosure(FAKEBUS_ANY, 0);
  fakebus_set_server_enclosure(kServerType, 1);
  fakebus_set_server_enclosure(0x21, 0);
  EXPECT_EQ(0u, PollEnclosures(image_, 0, 0));
  EXPECT_EQ(0u, fakebus_request_count(FAKEBUS_OP_WHOAMI));
  EXPECT_EQ(0u, fakebus_request_count(FAKEBUS_OP_GET));
  // One question for each of the three stored entries shows that the selection ran again from the
  // list in the image.
  EXPECT_EQ(3u, fakebus_request_count(FAKEBUS_OP_IS_SERVER));
  EXPECT_EQ((std::vector<DWORD>{0x30, 0x31}), Addresses());

  // A refresh mark on the list brings whoami and the list read back.
  image_->listStatus |= READ_REFRESH;
  // The log was not reset in between, so the single whoami and the single read below belong to
  // this poll alone.
  EXPECT_EQ(0u, PollEnclosures(image_, 0, 0));
  EXPECT_EQ(1u, fakebus_request_count(FAKEBUS_OP_WHOAMI));
  EXPECT_EQ((std::vector<Req>{{0x44, 0, 0, 1}}), GetReqs());
}

// Three different results tell the sources apart: 10 from the own area, 11 from the first power
// enclosure, 12 from the second. The failure status on slot 1 proves that polling went on after
// slot 0 had failed.
TEST_F(PollTest, ResultIsTheFirstFailingPowerEnclosure) {
  ScriptList({{kOwn, kServerType, 4, "OWN"}, {0x30, 0x21, 4, "A"}, {0x31, 0x21, 4, "B"}});
  fakebus_add_get_result(DK_POWER_STATUS, 0, 0x31, 12, 0, 0);
  fakebus_add_get_result(DK_FRU, 12, 0x30, 11, 0, 0);
  fakebus_add_get_result(DK_FRU, 2, kOwn, 10, 0, 0);  // the area's result is not the poll's
  EXPECT_EQ(11u, PollEnclosures(image_, 1, 0));
  // A failing power enclosure still counts and keeps its slot.
  EXPECT_EQ(2u, image_->powerEnclosureCount);
  EXPECT_TRUE(image_->powerEnclosures[1].status.status & READ_FAILED);
}

// ---- full poll order ----------------------------------------------------------------

TEST_F(PollTest, FullPollSendsTheFixedRequestSetsInOrder) {
  ScriptList({{kOwn, kServerType, 4, "OWN", 0x50, 0x51},
              {0x50, 0x31, 4, "LINK1"},
              {0x51, 0x32, 4, "LINK2", 0, 0},
              {0x30, 0x21, 4, "POWER A", 0x52, 0},
              {0x52, 0x33, 9, "PLINK"},
              {0x31, 0x21, 4, "POWER B", 0, 0x53}});
  ScriptSummary(0x30, 6, {1, 4});
  ScriptSummary(0x31, 6, {2, 3, 6});
  // Both links are in group 4 and stand before the power enclosures in the list. Answered as
  // non-server types, they would take the two slots ahead of 0x30 and 0x31.
  fakebus_set_server_enclosure(0x31, 1);  // links of the own enclosure are no candidates
  fakebus_set_server_enclosure(0x32, 1);

  EXPECT_EQ(0u, PollEnclosures(image_, 1, 0));

  std::vector<Req> expected = polltest::HeadRequests(kOwn);
  polltest::Append(&expected, polltest::AreaRequests(kOwn, 0x50, 0x51));
  polltest::Append(&expected, polltest::PowerRequests(0x30, 0x52, 0, {1, 4}));
  polltest::Append(&expected, polltest::PowerRequests(0x31, 0, 0x53, {2, 3, 6}));
  EXPECT_EQ(expected, GetReqs());
  // Cross-checks the written-out sequence by arithmetic: 2 + 24 + 2 links gives 28, the first
  // power enclosure adds 8 + 1 + 4 = 13 and the second 8 + 1 + 6 = 15, so 56 in total.
  EXPECT_EQ(polltest::FullPollRequestCount(2, {{1, 2}, {1, 3}}), GetReqs().size());

  EXPECT_EQ(1u, fakebus_request_count(FAKEBUS_OP_WHOAMI));
  EXPECT_STREQ("OWN", image_->enclosure.name);
  EXPECT_EQ(kServerType, image_->enclosure.typeCode);
  EXPECT_EQ(0x50, image_->enclosure.link1.address);
  EXPECT_EQ(0x31, image_->enclosure.link1.typeCode);
  EXPECT_STREQ("LINK2", image_->enclosure.link2.name);
  EXPECT_STREQ("POWER A", image_->powerEnclosures[0].name);
  // The link is looked up by address regardless of group: PLINK is in group 9 and still gives its
  // name.
  EXPECT_STREQ("PLINK", image_->powerEnclosures[0].link1.name);
  EXPECT_EQ('\0', image_->powerEnclosures[0].link2.name[0]);
  // A link address that the list does not name is kept, and its attribute 3 is still requested.
  EXPECT_EQ(0x53, image_->powerEnclosures[1].link2.address);
  EXPECT_EQ('\0', image_->powerEnclosures[1].link2.name[0]);  // not in the list
}

// ---- bay count ---------------------------------------------------------------------

struct BayCase {
  const char* label;
  int32_t reported;
  std::vector<int> occupied;
  // When set, the reported count and the occupied bays of the case are ignored in favour of an
  // older summary planted in the slot.
  bool summaryFails;
  DWORD bayCount;
  std::vector<DWORD> polledBays;
};
void PrintTo(const BayCase& c, std::ostream* os) {
  *os << c.label;
}

class BayCount : public PollTest, public ::testing::WithParamInterface<BayCase> {};

// A bay is polled when it lies within the count and the summary shows it occupied. ReportedThree
// occupies 2, 3 and 4: bay 1 is empty and 4 is past the count, which leaves 2 and 3. After a
// failed summary read the old count of 2 is not used and the limit is 6, but occupancy still comes
// from the old buffer, giving 1, 3 and 5.
TEST_P(BayCount, LimitsTheVisitedBays) {
  const BayCase& c = GetParam();
  ScriptList({{kOwn, kServerType, 4, "OWN"}, {0x30, 0x21, 4, "A"}});
  // 0x30 is the sole candidate in the list, so it lands in slot 0 and older data can be planted
  // there before the poll.
  PowerEnclosureSlot* slot = &image_->powerEnclosures[0];
  if (c.summaryFails) {
    // The buffer still holds an earlier summary: 2 bays reported, bays 1, 3, 5 occupied.
    BusPutDword32(slot->summary.data + SUMMARY_BAY_COUNT_OFFSET, 2);
    for (int b : {1, 3, 5}) polltest::Put16(slot->summary.data + SUMMARY_BAY_OFFSET(b), 1);
    slot->summary.status = READ_VALID;
    fakebus_add_get_result(DK_SUMMARY, 0, 0x30, 9, 0, 0);
  } else {
    ScriptSummary(0x30, c.reported, c.occupied);
  }
  PollEnclosures(image_, 1, 0);
  EXPECT_EQ(c.bayCount, slot->bayCount);
  std::vector<DWORD> bays;
  for (const FakebusRequest& r : Gets()) {
    // The supply status read uses the bay number as its index, so these indexes are the visited
    // bays in order.
    if (r.kind == DK_SUPPLY_STATUS) bays.push_back(r.index);
  }
  EXPECT_EQ(c.polledBays, bays);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BayCount,
    ::testing::Values(
        BayCase{"NineTakenAsSix", 9, {1, 2, 3, 4, 5, 6, 7}, false, 6, {1, 2, 3, 4, 5, 6}},
        BayCase{"NegativeTakenAsZero", -2, {1, 2}, false, 0, {}},
        BayCase{"ReportedThree", 3, {2, 3, 4}, false, 3, {2, 3}},
        BayCase{"FailedSummaryVisitsSix", 0, {}, true, 6, {1, 3, 5}}),
    [](const ::testing::TestParamInfo<BayCase>& info) { return std::string(info.param.label); });

// Bays count from 1, so 0 and 7 are the nearest values outside the range; both are refused before
// a request goes out.
TEST_F(PollTest, PowerSupplyOutsideBaysOneToSixReadsNothing) {
  PowerSupplySlot slot = {};
  EXPECT_EQ(POLL_BAD_BAY, PollPowerSupply(0x30, 0, &slot, 1, 0));
  EXPECT_EQ(POLL_BAD_BAY, PollPowerSupply(0x30, 7, &slot, 1, 0));
  EXPECT_EQ(0u, fakebus_request_count(FAKEBUS_OP_GET));
}

TEST_F(PollTest, PowerSupplyResultPrefersTheTextRead) {
  PowerSupplySlot slot = {};
  // The text index is 12 plus the bay, so bay 6 reads index 18, while its status read uses index 6
  // itself.
  fakebus_add_get_result(DK_TEXT7, 18, 0x30, 4, 0, 0);
  fakebus_add_get_result(DK_SUPPLY_STATUS, 6, 0x30, 5, 0, 0);
  EXPECT_EQ(4u, PollPowerSupply(0x30, 6, &slot, 1, 0));
  EXPECT_TRUE(slot.supplyStatus.status & READ_FAILED);  // both reads were made
  // Only the status read is due now: its failure is the result.
  slot.supplyText.status = READ_VALID;
  // Adding the refresh mark makes the status read due in a poll that is not full; the text, now
  // valid and unmarked, is skipped.
  slot.supplyStatus.status |= READ_REFRESH;
  EXPECT_EQ(5u, PollPowerSupply(0x30, 6, &slot, 0, 0));
}

// ---- attribute 3 of linked enclosures ---------------------------------------------------

struct FillCase {
  const char* label;
  bool ofPowerEnclosure;  // the link belongs to a power enclosure, else to the own one
  WORD linkType;
  const char* busText;
  bool readFails;
  const char* expected;
};
void PrintTo(const FillCase& c, std::ostream* os) {
  *os << c.label;
}

class LinkFill : public PollTest, public ::testing::WithParamInterface<FillCase> {};

// A text that was read successfully but is empty is replaced by the name from the list. For the
// own enclosure's link this holds even with type 2, whereas a power enclosure's link of type 2
// stays empty and one of type 3 is filled. A failed read is not filled, and the zeroed image
// leaves its text empty.
TEST_P(LinkFill, EmptyTextTakesTheListName) {
  const FillCase& c = GetParam();
  const WORD link = 0x60;
  if (c.ofPowerEnclosure) {
    ScriptList({{kOwn, kServerType, 4, "OWN"},
                {0x30, 0x21, 4, "A", link},
                {link, c.linkType, 7, "LINKED NAME"}});
  } else {
    ScriptList({{kOwn, kServerType, 4, "OWN", link}, {link, c.linkType, 7, "LINKED NAME"}});
  }
  ScriptAttributeText(link, 3, c.busText, 0xCC);
  if (c.readFails) fakebus_add_get_result(DK_ATTRIBUTE, 3, link, 8, 0, 0);

  PollEnclosures(image_, 1, 0);
  LinkedEnclosure* l =
      c.ofPowerEnclosure ? &image_->powerEnclosures[0].link1 : &image_->enclosure.link1;
  ASSERT_EQ(link, l->address);
  EXPECT_EQ(c.linkType, l->typeCode);
  const char* text = (const char*)l->attribute3.data + ATTRIBUTE_TEXT_OFFSET;
  EXPECT_STREQ(c.expected, text);
  // Checked just for texts taken from the list. A text kept from the bus still has the 0xCC fill
  // behind its terminator, so the loop would fail there.
  if (!c.readFails && c.busText[0] == '\0' && c.expected[0] != '\0') {
    // Padded with NUL to the 100 bytes of the text, over whatever the bus left there.
    for (size_t i = strlen(c.expected); i < ATTRIBUTE_TEXT_SIZE; ++i) ASSERT_EQ('\0', text[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkFill,
    ::testing::Values(FillCase{"OwnLinkAnyType", false, 2, "", false, "LINKED NAME"},
                      FillCase{"OwnLinkKeepsBusText", false, 2, "Bus text", false, "Bus text"},
                      FillCase{"PowerLinkType3", true, 3, "", false, "LINKED NAME"},
                      FillCase{"PowerLinkType2StaysEmpty", true, 2, "", false, ""},
                      FillCase{"FailedReadNotFilled", false, 3, "", true, ""}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.label); });

// The same fill applies to the power enclosure itself. The 0xCC bytes behind the empty text would
// show up as extra characters if the sixteen-character name were copied without a terminator.
TEST_F(PollTest, PowerEnclosureEmptyAttribute3TakesItsListName) {
  ScriptList({{kOwn, kServerType, 4, "OWN"}, {0x30, 0x22, 4, "0123456789ABCDEF"}});
  ScriptAttributeText(0x30, 3, "", 0xCC);
  PollEnclosures(image_, 1, 0);
  const char* text =
      (const char*)image_->powerEnclosures[0].attribute3.data + ATTRIBUTE_TEXT_OFFSET;
  EXPECT_EQ(std::string("0123456789ABCDEF"), std::string(text));
  EXPECT_STREQ("0123456789ABCDEF", image_->powerEnclosures[0].name);
}

}  // namespace
