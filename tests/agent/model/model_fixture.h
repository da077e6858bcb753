// The fixture of the builder tests: a private instance root, the fake bus library bound
// (its extract_strings splits text areas into consecutive strings), no SMBIOS unless a
// test writes a table, and the standard fixture rack in a fresh poll image.
#ifndef RACK_TEST_MODEL_FIXTURE_H
#define RACK_TEST_MODEL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fakebus.h"
#include "image_builder.h"
#include "model/builders.h"
#include "ovsrvutl.h"
#include "test_support.h"

namespace modeltest {

struct SmbiosStructure {
  BYTE type;
  std::vector<BYTE> formatted;  // the bytes after the 4-byte header
  std::vector<std::string> strings;
};

// Writes a raw SMBIOS structure table (with an end-of-table structure) to path.
inline void WriteSmbiosTable(const std::string& path, const std::vector<SmbiosStructure>& table) {
  std::vector<BYTE> bytes;
  WORD handle = 0;
  auto add = [&](const SmbiosStructure& s) {
    bytes.push_back(s.type);
    bytes.push_back((BYTE)(4 + s.formatted.size()));
    bytes.push_back((BYTE)handle);
    bytes.push_back((BYTE)(handle >> 8));
    ++handle;
    bytes.insert(bytes.end(), s.formatted.begin(), s.formatted.end());
    for (const std::string& text : s.strings) {
      bytes.insert(bytes.end(), text.begin(), text.end());
      bytes.push_back(0);
    }
    if (s.strings.empty()) bytes.push_back(0);
    bytes.push_back(0);
  };
  for (const SmbiosStructure& s : table) add(s);
  add({127, {}, {}});
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A type-1 structure of the full 2.4 length with the serial number as string 1.
inline SmbiosStructure SystemStructure(const std::string& serial, BYTE uuidFirst) {
  SmbiosStructure s{1, std::vector<BYTE>(27 - 4, 0), {serial}};
  s.formatted[7 - 4] = 1;  // serial number: string 1
  for (int i = 0; i < 16; ++i) s.formatted[8 - 4 + i] = (BYTE)(uuidFirst + i);
  return s;
}

// A type-204 structure holding the given bytes from byte 4 on.
inline SmbiosStructure BaysStructure(std::vector<BYTE> fromByte4) {
  return SmbiosStructure{204, std::move(fromByte4), {}};
}

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RACKAGENT_LIBRARY_PATH", FAKEBUS_DIR, 1);
    smbiosPath_ = root_.path() + "/smbios.bin";
    // A missing file: the tests never see the machine's own tables, nor a table that an
    // earlier test of the same process loaded.
    setenv("RACKAGENT_SMBIOS", smbiosPath_.c_str(), 1);
    InitSMBIOS();
    fakebus_reset();
    image = std::make_unique<PollImage>();
    FillRack(image.get(), 2);
  }

  // Installs an SMBIOS table for the builders.
  void UseSmbios(const std::vector<SmbiosStructure>& table) {
    WriteSmbiosTable(smbiosPath_, table);
    ASSERT_EQ(InitSMBIOS(), 0u);
  }

  racktest::TempRoot root_;
  std::string smbiosPath_;
  std::unique_ptr<PollImage> image;
};

inline std::string Text(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}
#define FIELD_TEXT(record, field) ::modeltest::Text((record).field, sizeof((record).field))

}  // namespace modeltest

#endif
