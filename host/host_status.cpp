// The host status of host_status.h. Agent times are GetTickCount values of the clock the
// host shares with the agent; they become wall-clock times here, at the clock's scale.
#include "host_status.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "host_log.h"
#include "rack_platform_test.h"

namespace rackhost {
namespace {

int64_t WallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Agent milliseconds as real ones.
int64_t RealMs(DWORD agentMs) {
  // Adding 0.5 before the truncating cast rounds to the nearest millisecond: 3 agent ms at a scale
  // of 0.5 make 1.5, and 2.0 after the addition, so 2.
  return int64_t(double(agentMs) * rackplat::ClockScale() + 0.5);
}

// The wall-clock time of a tick in the past.
int64_t WallOf(DWORD tick) {
  // The unsigned subtraction gives the right age across a wrap of the tick count: a tick of
  // 0xFFFFFFF0 read at 0x10 is 0x20, or 32 ms, old.
  return WallNowMs() - RealMs(GetTickCount() - tick);
}

// UTC text with milliseconds: 1500 becomes 1970-01-01T00:00:01.500Z. gmtime_r fills the local tm,
// so no static buffer is shared between threads.
std::string Iso(int64_t ms) {
  time_t seconds = time_t(ms / 1000);
  tm utc;
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms % 1000));
  return text;
}

// Each time goes out twice, as text under the name and as a number under the name with "Ms" added,
// such as "nextPoll" and "nextPollMs".
void PutTime(nlohmann::json* object, const char* name, int64_t ms) {
  (*object)[name] = Iso(ms);
  (*object)[std::string(name) + "Ms"] = ms;
}

}  // namespace

const char* PollOutcomeName(DWORD outcome) {
  switch (outcome) {
    case POLL_OUTCOME_PUBLISHED:
      return "published";
    case POLL_OUTCOME_NO_LINK:
      return "the bus link could not be opened";
    case POLL_OUTCOME_NO_ENCLOSURE:
      return "no enclosure listed";
    case POLL_OUTCOME_PUBLISH_FAILED:
      return "publication failed";
    case POLL_OUTCOME_READS_FAILED:
      return "every bus request failed";
    default:
      return "no poll yet";
  }
}

void HostStatus::Refresh(bool paused) {
  if (source_ == nullptr) return;
  RackPollRecord now{};
  now.size = sizeof(now);
  // A failed read leaves known_ and last_ as they were, so the replies go on showing the last good
  // record.
  if (source_(&now) != 0) return;
  RackPollRecord before = last_;
  bool first = !known_;
  known_ = true;
  last_ = now;

  // The first read reports an open link, but a closed one passes silently, since no link was seen
  // open before it.
  if (now.linkOpen != before.linkOpen || first) {
    if (now.linkOpen)
      Log(LOG_INFO, "bus link open");
    else if (!first && !paused)
      Log(LOG_WARNING, "bus link lost");
  }
  // Link changes are logged above even when no poll has ended since; what follows needs a new
  // poll.
  if (now.polls == before.polls) return;
  // With a failed poll 5 at the last read and a published poll 8 now, 8 - 5 - 1 adds polls 6 and 7
  // to the failures, and poll 8 stays out.
  if (now.outcome == POLL_OUTCOME_PUBLISHED) {
    // The host is woken only by a poll whose outcome differs from the one before, so the
    // polls between the last read and this one ended as that read's did.
    if (!first && before.polls > 0 && before.outcome != POLL_OUTCOME_PUBLISHED &&
        now.polls - before.polls > 1)
      failedPolls_ += now.polls - before.polls - 1;
    if (now.publications == 1 && before.publications == 0) {
      Log(LOG_INFO, "first publication (%u bus requests, %u failed)", (unsigned)now.requestsSent,
          (unsigned)now.requestsFailed);
    } else if (failedPolls_ > 0) {
      Log(LOG_NOTICE, "polls publish again after %u that did not", (unsigned)failedPolls_);
    }
    failedPolls_ = 0;
    return;
  }
  // Only the read that starts a run of failures warns; later ones just add to the count until a
  // publication resets it.
  if (failedPolls_ == 0) {
    if (now.outcome == POLL_OUTCOME_PUBLISH_FAILED)
      Log(LOG_WARNING, "polls fail: publication failed with %s (%u of %u bus requests failed)",
          DescribeStatus(now.publishStatus).c_str(), (unsigned)now.requestsFailed,
          (unsigned)now.requestsSent);
    else if (now.requestsSent > 0)
      Log(LOG_WARNING, "polls fail: %s (%u of %u bus requests failed)",
          PollOutcomeName(now.outcome), (unsigned)now.requestsFailed, (unsigned)now.requestsSent);
    else
      Log(LOG_WARNING, "polls fail: %s", PollOutcomeName(now.outcome));
  }
  failedPolls_ += now.polls - before.polls;
}

void HostStatus::AddTo(nlohmann::json* reply) const {
  nlohmann::json& r = *reply;
  r["timeScale"] = rackplat::ClockScale();
  if (!known_) {
    r["poll"] = nullptr;
    r["link"] = nullptr;
    r["nextPoll"] = nullptr;
    return;
  }
  nlohmann::json poll = {{"count", last_.polls}, {"publications", last_.publications}};
  if (last_.polls > 0) {
    PutTime(&poll, "lastStart", WallOf(last_.startTick));
    poll["durationMs"] = RealMs(last_.durationMs);
    poll["requestsSent"] = last_.requestsSent;
    poll["requestsFailed"] = last_.requestsFailed;
    poll["published"] = last_.outcome == POLL_OUTCOME_PUBLISHED;
    poll["outcome"] = PollOutcomeName(last_.outcome);
    poll["publishStatus"] = last_.publishStatus;
  }
  // Kept apart from the block above because the last publication may be older than the last poll,
  // which may have failed.
  if (last_.publications > 0) PutTime(&poll, "lastPublication", WallOf(last_.publishedTick));
  r["poll"] = poll;
  r["link"] = last_.linkOpen ? "open" : "closed";
  r["intervalMs"] = RealMs(last_.intervalMs);
  // INFINITE is a marker and has to be caught before the scaling, which would turn it into a date
  // weeks ahead.
  if (last_.waitTimeoutMs == INFINITE) {
    r["nextPoll"] = nullptr;
  } else {
    // A wait begun 2000 ms ago with a timeout of 5000 ms, at scale 1, falls due 3000 ms from now.
    int64_t due = WallOf(last_.waitTick) + RealMs(last_.waitTimeoutMs);
    PutTime(&r, "nextPoll", due);
  }
}

}  // namespace rackhost
