// The record layouts as tables: every record's fields, in order, cover its bytes exactly
// once, and each table names its record's published size; each field's meaning fits its
// name and kind.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "data_areas.h"
#include "table_records.h"

namespace {

// Compares kRecordLayouts, table by table, with a list of words and sizes written out here, so the
// order of the tables is checked too. Within a table the fields must run edge to edge from offset
// 0 to the record's size, each with its own name and a width above zero.
TEST(RecordLayouts, FieldsCoverEachRecordOnceInOrder) {
  const struct {
    const char* word;
    DWORD size;
  } expected[] = {
      {"Asset", ASSET_RECORD_SIZE},
      {"CommonEnclosure", COMMON_ENCLOSURE_RECORD_SIZE},
      {"ServerEnclosure", SERVER_ENCLOSURE_RECORD_SIZE},
      {"PowerEnclosure", POWER_ENCLOSURE_RECORD_SIZE},
      {"ServerBlade", SERVER_BLADE_RECORD_SIZE},
      {"CommonEnclosureTemp", COMMON_ENCLOSURE_TEMP_RECORD_SIZE},
      {"CommonEnclosureFan", COMMON_ENCLOSURE_FAN_RECORD_SIZE},
      {"CommonEnclosureFuse", COMMON_ENCLOSURE_FUSE_RECORD_SIZE},
      {"CommonEnclosureFru", COMMON_ENCLOSURE_FRU_RECORD_SIZE},
      {"NetConnector", NET_CONNECTOR_RECORD_SIZE},
      {"PowerSupply", POWER_SUPPLY_RECORD_SIZE},
  };
  // Stops the test on a mismatch, because the loop below indexes both arrays with one counter.
  ASSERT_EQ(std::size(expected), std::size(kRecordLayouts));
  for (size_t t = 0; t < std::size(expected); ++t) {
    const RecordLayout& layout = kRecordLayouts[t];
    SCOPED_TRACE(layout.word);
    EXPECT_STREQ(expected[t].word, layout.word);
    EXPECT_EQ(expected[t].size, layout.size);
    // Offset at which the next field must begin: a field at 0 with width 4 moves it to 4, so a gap
    // or an overlap shows at the following field.
    DWORD next = 0;
    std::set<std::string> names;
    for (DWORD i = 0; i < layout.fieldCount; ++i) {
      const RecordField& f = layout.fields[i];
      EXPECT_EQ(next, f.offset) << f.name;
      EXPECT_GT(f.width, 0u) << f.name;
      EXPECT_TRUE(names.insert(f.name).second) << f.name;
      if (f.kind == RECORD_FIELD_Int || f.kind == RECORD_FIELD_NoValue) {
        EXPECT_EQ(4u, f.width) << f.name;
      }
      next = f.offset + f.width;
    }
    EXPECT_EQ(layout.size, next);
  }
}

// The codes a reader shows in words come from the meanings: a condition, presence or
// yes/no field given another meaning would be shown with the wrong words, and a text or a
// reserved field has neither unit nor codes.
TEST(RecordLayouts, EachFieldHasTheMeaningOfItsName) {
  EXPECT_STREQ("back on the bus", FieldCodeName(kFieldMeaningPresenceEvent, PRESENCE_EVENT_BACK));
  EXPECT_STREQ("gone from the bus", FieldCodeName(kFieldMeaningPresenceEvent, PRESENCE_EVENT_GONE));
  auto meaningOf = [](std::string_view name) -> const FieldMeaning* {
    auto ends = [&](std::string_view tail) {
      return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
    };
    if (ends("condition") || ends("conditionCopy")) return &kFieldMeaningCondition;
    if (name == "present" || name == "presentCopy") return &kFieldMeaningPresence;
    // Not a presence: the last presence alert, 2 when the enclosure came back, 3 when it left.
    if (name == "presenceEvent") return &kFieldMeaningPresenceEvent;
    if (name.substr(0, 3) == "has") return &kFieldMeaningYesNo;
    if (name == "switchState") return &kFieldMeaningSwitchState;
    return nullptr;  // no rule by name
  };
  for (const RecordLayout& layout : kRecordLayouts) {
    for (DWORD i = 0; i < layout.fieldCount; ++i) {
      const RecordField& f = layout.fields[i];
      SCOPED_TRACE(std::string(layout.word) + "::" + f.name);
      ASSERT_NE(nullptr, f.meaning);
      if (const FieldMeaning* want = meaningOf(f.name)) {
        EXPECT_STREQ(want->word, f.meaning->word);
      }
      if (f.kind != RECORD_FIELD_Int && f.kind != RECORD_FIELD_Byte) {
        EXPECT_EQ(&kFieldMeaningPlain, f.meaning);
      }
    }
  }
  for (const FieldMeaning* m : kFieldMeanings) {
    SCOPED_TRACE(m->word);
    std::set<std::string> names;
    for (DWORD i = 0; i < m->codeCount; ++i) {
      EXPECT_TRUE(names.insert(m->codes[i].name).second) << "two codes of one name";
      if (i > 0) {
        EXPECT_LT(m->codes[i - 1].value, m->codes[i].value);
      }
    }
    EXPECT_TRUE(m->codeCount == 0 || m->unit[0] == '\0') << "a code has no unit";
  }
  EXPECT_STREQ("ok", FieldCodeName(kFieldMeaningCondition, CONDITION_OK));
  EXPECT_STREQ("absent", FieldCodeName(kFieldMeaningPresence, PRESENCE_ABSENT));
  EXPECT_EQ(nullptr, FieldCodeName(kFieldMeaningCondition, FIELD_NO_VALUE));
}

}  // namespace
