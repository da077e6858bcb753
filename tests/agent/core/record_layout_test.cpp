// The record layouts as tables: every record's fields, in order, cover its bytes exactly
// once, and each table names its record's published size.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "table_records.h"

namespace {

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
  ASSERT_EQ(std::size(expected), std::size(kRecordLayouts));
  for (size_t t = 0; t < std::size(expected); ++t) {
    const RecordLayout& layout = kRecordLayouts[t];
    SCOPED_TRACE(layout.word);
    EXPECT_STREQ(expected[t].word, layout.word);
    EXPECT_EQ(expected[t].size, layout.size);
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

}  // namespace
