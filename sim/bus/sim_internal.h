// What the simulator's files share: the rack model that a description is read into, the
// byte encoders of each data kind, the string descriptor, and the one global state with
// its lock. Nothing outside sim/bus includes it.
#ifndef ORVIPMB_SIM_INTERNAL_H
#define ORVIPMB_SIM_INTERNAL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvipmb_sim.h"

// The entry points and sim_ functions; the version script exports exactly these (on
// Windows, the only functions marked for export).
#ifdef _WIN32
#define RACK_SIM_EXPORT __declspec(dllexport)
#else
#define RACK_SIM_EXPORT __attribute__((visibility("default")))
#endif

namespace sim {

// ---- data kinds (DK_*, orvipmb.h) ----------------------------------------------------
// The command that goes with a kind, 0 for none.
uint32_t KindCommand(uint32_t kind);

constexpr size_t kListEntries = 12;
constexpr size_t kSummaryBays = 15;
constexpr size_t kTextArea = 256;
constexpr size_t kDescriptorBytes = 40;
constexpr size_t kTextAreaOffset = 15;  // DK_TEXT7, DK_TEXT5
constexpr size_t kFruTextOffset = 18;   // DK_FRU
constexpr size_t kAttributeText = 100;

// ---- the rack model -----------------------------------------------------------------
enum class Role { Server, Power, Other };

struct Unit {
  uint32_t index = 0;
  bool hasText5 = false, hasText7 = false, hasFru = false;
  std::vector<std::string> text5, text7, fru;
  bool hasChassis = false;
  uint16_t chassis[3] = {0, 0, 0};
};

struct Blade {
  int bay = 0;
  uint8_t busAddress = 0;
  bool present = true;
  uint8_t faults = 0;  // bit n: fault n (0 to 3) reported
};

struct Supply {
  int bay = 0;
  bool present = true;
  uint16_t id = 0;
  uint32_t valueA = 0, valueB = 0;  // 24-bit
  uint16_t factor = 0;
  uint8_t levelA = 0, levelADegraded = 0, levelAFailed = 0;
  uint8_t levelB = 0, levelBDegraded = 0, levelBFailed = 0;
  bool failed = false, degraded = false;
  uint8_t revisionMajor = 0, revisionMinor = 0;  // minor as two BCD digits
  bool hasText7 = false;
  std::vector<std::string> text7;
  uint32_t settleReads = 0;  // reads still answering "initialising" (byte 30 = 0x80)
};

struct Enclosure {
  uint16_t address = 0;
  uint16_t typeCode = 0;
  uint8_t group = 0;
  std::string name;
  uint8_t revisionMajor = 0, revisionMinor = 0;
  uint16_t link1 = 0, link2 = 0;  // first and second linked enclosure
  Role role = Role::Other;
  bool present = true;
  std::string attributes[4];  // attributes 2 to 5
  bool on = true;             // attribute 6
  int bays = 0;
  std::vector<Blade> blades;
  uint32_t fusesBlown = 0;  // bit n-1: fuse n (1 to 20)
  bool networkLinkB = false, networkLinkA = false;
  bool networkBPresent = true, networkAPresent = true;  // the connectors of units 5 and 6
  uint8_t powerByte15 = 0, powerByte16 = 0;
  std::vector<Supply> supplies;
  std::vector<Unit> units;

  Supply* SupplyAt(int bay);
  Blade* BladeAt(int bay);
  const Unit* UnitAt(uint32_t index) const;
};

struct FaultRule {
  SimFault rule{};
  uint32_t seen = 0;   // matching calls so far
  uint32_t fired = 0;  // failures produced
};

struct Faults {
  uint32_t latencyMs = 0;
  double rate = 0;
  uint64_t seed = 1;
  uint64_t rngState = 0;
  uint32_t rateStatus = SIM_STATUS_TIMEOUT;
  std::vector<FaultRule> rules;
  uint32_t startStatus = 0;
  uint32_t startTimes = 0;  // 0 with a status: every start fails
};

struct Rack {
  uint16_t selfEnclosure = 0;
  uint8_t selfBusAddress = 0;
  std::vector<Enclosure> enclosures;
  Faults faults;

  Enclosure* Find(uint16_t address);
  Enclosure* FindPresent(uint16_t address);
  bool IsServerType(uint16_t typeCode) const;
};

// Reads and checks a description. On failure *error names the field, for example
// "enclosures[1].supplies[0].bay: must be 1 to 6".
bool ParseRack(const std::string& text, Rack* rack, std::string* error);
extern const char* const kDefaultRack;

// ---- encoders -----------------------------------------------------------------------
// Each fills out (exactly BusKindSize bytes) from the present state; false with a status
// when the record does not exist.
uint32_t EncodeRead(Rack& rack, uint32_t address, uint32_t index, uint32_t kind, uint8_t* out);
// The 12 header bytes of an attribute read, which a write must carry back unchanged.
void AttributeHeader(uint16_t address, uint32_t index, uint8_t* out12);

// ---- string descriptors -------------------------------------------------------------
// Lays the strings into the 256-byte text area and writes the 40-byte descriptor (and,
// for five strings, the chassis block and its pointer). False when they do not fit.
bool EncodeStrings(const std::vector<std::string>& strings, uint32_t count, const uint16_t* chassis,
                   uint8_t* textArea, uint8_t* descriptor);
// Bytes that the strings of a record need in the text area, with their NULs.
size_t StringsFootprint(const std::vector<std::string>& strings, bool withChassis);
int32_t ExtractStrings(uint32_t count, const uint8_t* descriptor, const uint8_t* textArea,
                       uint32_t outSize, char* out, uint32_t* used, char** strings);

constexpr uint32_t kDescriptorMarker = 0x31534452u;  // "RDS1"
constexpr uint32_t kSlotTag = 0x5354u;               // high half of every string word
constexpr uint32_t kPointerBias = 0x10000000u;
constexpr size_t kChassisBlock = 7;

// ---- alerts -------------------------------------------------------------------------
struct AlertBody {
  uint8_t kind = 0, code = 0, state = 0;
  uint16_t address = 0;
  uint8_t unit = 0, detail = 0;
};
constexpr size_t kAlertLength = 15;
constexpr size_t kMaxRawAlert = 512;
// The largest rack description file read (sim/bus/racks/largest.json has about 30 KiB).
constexpr size_t kMaxRackFile = 4u << 20;
// The deepest nesting of lists and objects a rack description may have.
constexpr size_t kMaxRackDepth = 32;

// ---- the global state ---------------------------------------------------------------
struct DispatchRun {
  BusStopCallback stop = nullptr;
  bool stopping = false;   // leave the loop
  bool stopFault = false;  // and then call the stop callback
  bool finished = false;   // left the loop, socket closed
  std::deque<std::vector<uint8_t>> alerts;
#ifdef _WIN32
  void* wakeEvent = nullptr;  // an auto-reset event: there is no control socket
#else
  int wakeFd = -1;
#endif
  int listenFd = -1;
  std::string socketPath;
  uint64_t socketInode = 0;
  uint32_t tid = 0;
};

struct Handler {
  uint32_t handle;
  BusAlertCallback callback;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool loaded = false;
  bool valid = false;
  std::string error;
  Rack rack;
  std::vector<Handler> handlers;
  uint32_t nextHandle = 1;
  struct Delivery {
    uint32_t handle, tid;
  };
  std::vector<Delivery> inFlight;  // callbacks running now, on any run's thread
  std::shared_ptr<DispatchRun> run;
  int liveThreads = 0;
  bool startCommandsRun = false;  // RACKAGENT_SIM_COMMANDS, at the first handler
  uint8_t alertNumber = 0;
  // request log: a ring of the newest entries, and counts per op
  std::vector<SimRequest> log;
  size_t logStart = 0;
  uint32_t counts[9] = {};
};

// The one state, created on first use and never freed (threads may outlive static
// destruction at process exit). Loads the rack on first use.
State& Global();
// The state if it was created, else null: for code that must not create it (the unload
// of a library that was never used, as after a bind that failed).
State* ExistingGlobal();
// Global() with the lock held by *lock and the rack loaded.
State& Locked(std::unique_lock<std::mutex>* lock);
void LogRequest(State& s, uint32_t op, uint32_t command, uint32_t address, uint32_t index,
                uint32_t kind, uint32_t status);
uint32_t LoadLocked(State& s, const std::string* text, const std::string& origin);

uint32_t CurrentTid();
// Queues an alert on the running client; NOT_RUNNING when none runs. Lock held.
uint32_t QueueAlertLocked(State& s, std::vector<uint8_t> bytes);
std::vector<uint8_t> MakeAlert(State& s, const AlertBody& body);
uint32_t RequestStopFaultLocked(State& s);

// Runs one control command; the reply text ends with a newline. Takes the lock itself.
uint32_t RunCommand(const std::string& line, std::string* reply);

}  // namespace sim

#endif
