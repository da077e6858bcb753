// The fixture of the alert tests: a private store with the data-area keys, the fake bus
// bound, and a context whose poll image is the standard fixture rack (own enclosure and
// two power enclosures) with the model built from it. Alerts go through ProcessAlert
// with the worker's pause base; what they publish, record in the event log and ask of
// the clock is read back.
#ifndef RACK_TEST_ALERTS_FIXTURE_H
#define RACK_TEST_ALERTS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alerts/alert_decoding.h"
#include "alerts/trap_records.h"
#include "eventlog_query.h"
#include "fakebus.h"
#include "image_builder.h"
#include "model/builders.h"
#include "ovsrvutl.h"
#include "publish/data_area_keys.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace alerttest {

using Bytes = std::vector<BYTE>;
using Values = racktest::RegistryValues;
using modeltest::kOwnAddress;
using modeltest::kPowerAddress;
using racktest::BytesOf;

// The body fields as the decoders read them.
struct Body {
  BYTE kind;
  BYTE code;
  BYTE number;
  BYTE state;
  WORD address;
  BYTE unit;
  BYTE detail;
};

inline AlertRecord MakeRecord(const Body& b) {
  AlertRecord record;
  std::memset(&record, 0, sizeof(record));
  record.length = 15;
  BYTE* body = record.data + ALERT_BODY_OFFSET;
  body[0] = b.kind;
  body[1] = b.code;
  body[2] = b.number;
  body[3] = 0xA5;  // not used
  body[4] = b.state;
  body[5] = 0x5A;  // not used
  body[6] = (BYTE)(b.address >> 8);
  body[7] = (BYTE)b.address;
  body[8] = b.unit;
  body[9] = b.detail;
  return record;
}

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RACKAGENT_LIBRARY_PATH", FAKEBUS_DIR, 1);
    setenv("RACKAGENT_SMBIOS", (root_.path() + "/no-smbios").c_str(), 1);
    InitSMBIOS();
    fakebus_reset();
    ASSERT_EQ(CreateRackDataAreaKeys(), 0u);
    context = std::make_unique<AgentContext>();
    modeltest::FillRack(&context->pollImage, 2);
    Build();
    // The decoders' sleeps (up to 60 s) pass at once; the record keeps them unscaled.
    rackplat::ClockSetScale(0.0001);
    rackplat::ClockStartRecording();
  }
  void TearDown() override {
    rackplat::ClockStopRecording();
    rackplat::FailPointsClear();
  }

  // Rebuilds the model from the poll image, as the poll before the alert did.
  void Build() {
    DWORD degraded = 0, failed = 0;
    ASSERT_EQ(BuildRackTables(&context->pollImage, &context->enclosureCount, context->enclosures,
                              &degraded, &failed),
              0u);
    ASSERT_EQ(BuildAssetRecord(&context->pollImage, &context->asset, &context->assetPresent), 0u);
  }

  void Process(const Body& body) {
    AlertRecord record = MakeRecord(body);
    ProcessAlert(&record, context.get(), &pauseBase);
  }

  // Every value of a data area, by name.
  Values Published(const std::string& area) {
    return racktest::ReadRegistryValues("SYSTEM\\OrvaneServer\\Rack\\" + area).value_or(Values());
  }

  // The areas that hold any value (the start creates them all empty).
  std::vector<std::string> PublishedAreas() {
    std::vector<std::string> areas;
    for (const char* area :
         {"Asset", "CommonEnclosure", "ServerEnclosure", "PowerEnclosure", "ServerBlade",
          "CommonEnclosureTemp", "CommonEnclosureFan", "CommonEnclosureFuse", "CommonEnclosureFru",
          "NetConnector", "PowerSupply"}) {
      if (!Published(area).empty()) areas.push_back(area);
    }
    return areas;
  }

  std::vector<rackctl::EventRecord> Traps() {
    std::vector<rackctl::EventRecord> records;
    std::string error;
    EXPECT_TRUE(rackctl::ReadEventLog(&records, &error)) << error;
    std::vector<rackctl::EventRecord> traps;
    for (auto& r : records) {
      if (r.source == TRAP_EVENT_SOURCE) traps.push_back(r);
    }
    return traps;
  }

  // The durations this thread asked the clock for, of one kind.
  static std::vector<DWORD> Asked(rackplat::ClockKind kind) {
    std::vector<DWORD> found;
    DWORD self = GetCurrentThreadId();
    for (const rackplat::ClockEntry& e : rackplat::ClockRecord()) {
      if (e.threadId == self && e.kind == kind) found.push_back(e.milliseconds);
    }
    return found;
  }
  static std::vector<DWORD> Sleeps() { return Asked(rackplat::ClockKind::Sleep); }

  // Bus reads made since the reset, as (kind, address, index).
  static std::vector<std::vector<uint32_t>> Gets() {
    std::vector<std::vector<uint32_t>> gets;
    uint32_t n = fakebus_request_log(nullptr, 0, 0);
    std::vector<FakebusRequest> log(n);
    fakebus_request_log(log.data(), 0, n);
    for (const FakebusRequest& r : log) {
      if (r.op == FAKEBUS_OP_GET) gets.push_back({r.kind, r.address, r.index});
    }
    return gets;
  }

  EnclosureRecord& Own() { return context->enclosures[0]; }
  EnclosureRecord& Power(int k) { return context->enclosures[1 + k]; }
  PollImage& Image() { return context->pollImage; }

  racktest::TempRoot root_;
  std::unique_ptr<AgentContext> context;
  DWORD pauseBase = 1000;
};

// The poll-image status words that an alert may mark, by name, for tables of marks.
inline std::map<std::string, DWORD*> StatusWords(PollImage* image) {
  std::map<std::string, DWORD*> words;
  words["list"] = &image->listStatus;
  EnclosureArea* a = &image->enclosure;
  words["own 5/0"] = &a->status.status;
  words["own 11/2"] = &a->attribute2.status;
  words["own 11/3"] = &a->attribute3.status;
  words["own 11/5"] = &a->attribute5.status;
  words["own 11/6"] = &a->attribute6.status;
  for (int k = 0; k < 2; ++k) {
    PowerEnclosureSlot* s = &image->powerEnclosures[k];
    std::string p = "slot" + std::to_string(k) + " ";
    words[p + "4/0"] = &s->status.status;
    words[p + "2/0"] = &s->summary.status;
    words[p + "11/3"] = &s->attribute3.status;
    words[p + "11/6"] = &s->attribute6.status;
    words[p + "9/11"] = &s->managementFru.status;
    words[p + "8/12"] = &s->backplaneText5.status;
    words[p + "9/12"] = &s->backplaneFru.status;
    words[p + "7/12"] = &s->backplaneText7.status;
    for (int b = 0; b < 6; ++b) {
      words[p + "3/" + std::to_string(b + 1)] = &s->supplies[b].supplyStatus.status;
      words[p + "7/" + std::to_string(13 + b)] = &s->supplies[b].supplyText.status;
    }
  }
  return words;
}

// The status words that differ from `before`, with their new values.
inline std::map<std::string, DWORD> ChangedWords(PollImage* image,
                                                 const std::map<std::string, DWORD>& before) {
  std::map<std::string, DWORD> changed;
  for (auto& [name, word] : StatusWords(image)) {
    if (before.at(name) != *word) changed[name] = *word;
  }
  return changed;
}

inline std::map<std::string, DWORD> Snapshot(PollImage* image) {
  std::map<std::string, DWORD> words;
  for (auto& [name, word] : StatusWords(image)) words[name] = *word;
  return words;
}

}  // namespace alerttest

#endif
