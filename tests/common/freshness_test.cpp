// The one rule by which every reader judges the published records, on status replies of
// the host as it sends them and on the ways of not getting one.
#include "freshness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rackinv::AskResult;
using rackinv::DataState;
using Json = nlohmann::json;

constexpr int64_t kNow = 1'800'000'000'000;  // ms since 1970
constexpr int64_t kInterval = 60'000;

// A running host's reply whose last publication was `ago` ms before kNow.
Json Running(int64_t ago, const char* state = "running") {
  return {{"ok", true},
          {"state", state},
          {"intervalMs", kInterval},
          {"poll",
           {{"count", 3},
            {"publications", 3},
            {"outcome", "published"},
            {"lastPublicationMs", kNow - ago}}}};
}

TEST(Freshness, FollowsTheOneRule) {
  Json nothingYet = Running(0);
  nothingYet["poll"] = {{"count", 2}, {"publications", 0}, {"outcome", "no enclosure listed"}};
  Json noPollRecord = Running(0);
  noPollRecord["poll"] = nullptr;
  Json noInterval = Running(1000);
  noInterval.erase("intervalMs");
  Json notAnObject = Json::array();
  struct Case {
    const char* what;
    AskResult asked;
    Json reply;
    DataState state;
    const char* reason;  // a part of the reason; "" when current
    int64_t ageMs;
  };
  const Case cases[] = {
      {"just published", AskResult::kAnswered, Running(1000), DataState::kCurrent, "", 1000},
      {"two intervals old", AskResult::kAnswered, Running(2 * kInterval), DataState::kCurrent, "",
       2 * kInterval},
      {"just over two intervals", AskResult::kAnswered, Running(2 * kInterval + 1),
       DataState::kStale, "no publication for 2 min 0 s (the poll interval is 60 s)",
       2 * kInterval + 1},
      {"published in the reader's future", AskResult::kAnswered, Running(-5000),
       DataState::kCurrent, "", 0},
      {"paused with fresh data", AskResult::kAnswered, Running(1000, "paused"), DataState::kUnknown,
       "rack-host is paused", 1000},
      {"stopping", AskResult::kAnswered, Running(1000, "stopping"), DataState::kUnknown,
       "rack-host is stopping", 1000},
      {"nothing published", AskResult::kAnswered, nothingYet, DataState::kUnknown,
       "nothing published yet: no enclosure listed", -1},
      {"no poll record", AskResult::kAnswered, noPollRecord, DataState::kUnknown,
       "does not say what its polls did", -1},
      {"no interval", AskResult::kAnswered, noInterval, DataState::kUnknown,
       "does not say its poll interval", 1000},
      {"an answer that is no object", AskResult::kAnswered, notAnObject, DataState::kUnknown,
       "unreadable", -1},
      {"no host", AskResult::kNoHost, Running(1000), DataState::kUnknown, "no rack-host", -1},
      {"cannot ask", AskResult::kFailed, Running(1000), DataState::kUnknown, "no rack-host", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error = "no rack-host is running for /r (Permission denied)";
    rackinv::Freshness f = rackinv::JudgeFreshness(c.asked, c.reply, error, kNow);
    EXPECT_EQ(c.state, f.state);
    EXPECT_EQ(c.state == DataState::kCurrent, f.reason.empty()) << f.reason;
    EXPECT_NE(std::string::npos, f.reason.find(c.reason)) << f.reason;
    EXPECT_EQ(c.ageMs, f.ageMs);
    EXPECT_EQ(c.asked == AskResult::kAnswered && c.reply.is_object(), f.hostRunning);
  }
}

TEST(Freshness, ReplyOfTheWrongShapesIsNeverCurrent) {
  // Fields of other types, as a foreign program on the socket might send them.
  for (const char* field : {"state", "intervalMs", "poll"}) {
    Json reply = Running(1000);
    reply[field] = Json::array({1});
    rackinv::Freshness f = rackinv::JudgeFreshness(AskResult::kAnswered, reply, "", kNow);
    EXPECT_NE(DataState::kCurrent, f.state) << field;
  }
  Json reply = Running(1000);
  reply["poll"]["lastPublicationMs"] = "yesterday";
  EXPECT_EQ(DataState::kUnknown,
            rackinv::JudgeFreshness(AskResult::kAnswered, reply, "", kNow).state);
}

TEST(Freshness, NoHostInTheRootIsUnknown) {
  // A root without a control socket: the reader cannot ask, so it does not know.
  rackinv::Freshness f = rackinv::ReadFreshness(1000);
  EXPECT_EQ(DataState::kUnknown, f.state);
  EXPECT_FALSE(f.hostRunning);
  EXPECT_NE(std::string::npos, f.reason.find("no rack-host is running")) << f.reason;
}

}  // namespace
