// Fuzzes SubServiceSetData: the input gives the agent state, the request code, an object
// identifier of 0 to 16 sub-identifiers, the value's type tag and integer, and the poll
// image's attribute-6 reads and power-enclosure count that the worker's set step sees. A
// thread of this process plays the worker (ServeSetRequest on the fake bus). Every
// result must be one of the four, agree with the checks, and a relayed request must be
// answered for itself; the sanitizers catch any read outside the arguments.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_context.h"
#include "fakebus.h"
#include "frame/set_relay.h"
#include "frame/set_relay_block.h"
#include "fuzz_input.h"
#include "rack_platform_test.h"
#include "rackagent.h"

namespace {

struct Worker {
  AgentContext context;
  HANDLE request = nullptr;
  HANDLE complete = nullptr;
  HANDLE turn = nullptr;
  HANDLE stop = nullptr;
};

Worker* g_worker = nullptr;

DWORD WINAPI Serve(LPVOID) {
  HANDLE handles[2] = {g_worker->stop, g_worker->request};
  for (;;) {
    DWORD woke = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0 + 1) return 0;
    ServeSetRequest(&g_worker->context, g_worker->complete, g_worker->turn);
  }
}

void SetUp() {
  char root[] = "/tmp/rackagent-fuzz-setdata.XXXXXX";
  if (::mkdtemp(root) == nullptr) std::abort();
  ::setenv("RACKAGENT_ROOT", root, 1);
  ::setenv("RACKAGENT_LIBRARY_PATH", FAKEBUS_DIR, 1);
  // A request that no worker answers gives up after 3 s: a thousandth of that here.
  rackplat::ClockSetScale(0.001);
  static Worker worker;
  g_worker = &worker;
  worker.request = CreateEventA(nullptr, FALSE, FALSE, SET_REQUEST_EVENT_NAME);
  worker.complete = CreateEventA(nullptr, FALSE, FALSE, SET_COMPLETE_EVENT_NAME);
  worker.turn = CreateEventA(nullptr, FALSE, FALSE, SET_TURN_EVENT_NAME);
  worker.stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!worker.request || !worker.complete || !worker.turn || !worker.stop) std::abort();
  ResetSetHandOver();
  if (CreateThread(nullptr, 0, Serve, nullptr, 0, nullptr) == nullptr) std::abort();
}

using fuzzsupport::Input;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (SetUp(), true);
  (void)ready;
  Input in(data, size);
  uint8_t flags = in.byte();
  DWORD state = flags & 3;
  DWORD code = (flags & 4) ? 2206u + (in.byte() % 3) : in.word();
  size_t count = in.byte() % 17;
  // The array exactly as long as the count says, so an overread shows.
  std::vector<UINT> ids(count);
  for (UINT& id : ids) id = (in.byte() & 1) ? in.word() : in.byte() % 4 + 22;
  AsnAny value{};
  value.asnType = in.byte();
  value.asnValue.number = static_cast<AsnInteger32>((in.byte() & 1) ? in.word() : in.byte() % 6);

  PollImage* image = &g_worker->context.pollImage;
  image->enclosure.attribute6.status = in.byte() & 0x0F;
  image->powerEnclosureCount = in.byte() % 4;
  image->powerEnclosures[0].attribute6.status = in.byte() & 0x0F;
  image->powerEnclosures[1].attribute6.status = in.byte() & 0x0F;
  fakebus_set_default_set_result(in.byte() & 1);

  SetAgentState(state);
  AsnObjectIdentifier object{static_cast<UINT>(count), count ? ids.data() : nullptr};
  bool nullObject = (flags & 8) != 0;
  bool nullValue = (flags & 16) != 0;
  DWORD result =
      SubServiceSetData(code, nullObject ? nullptr : &object, nullValue ? nullptr : &value);
  if (result > SET_RESULT_NOT_RUNNING) std::abort();
  if (state != AGENT_RUNNING && result != SET_RESULT_NOT_RUNNING) std::abort();
  if (state == AGENT_RUNNING) {
    bool wellFormed = !nullObject && !nullValue && count >= 3 &&
                      (code == SET_REQUEST_CODE_FIRST || code == SET_REQUEST_CODE_SECOND);
    if (!wellFormed && result != SET_RESULT_FAILED) std::abort();
    if (result == SET_RESULT_NOT_SETTABLE && ids[0] == SET_OBJECT_ID) std::abort();
    if (result == SET_RESULT_DONE &&
        (value.asnType != ASN_INTEGER || ids[0] != SET_OBJECT_ID || ids[2] < 1 || ids[2] > 3))
      std::abort();
  }
  // The slot is free again after every request.
  if (__atomic_load_n(&TheSetHandOver()->slot, __ATOMIC_ACQUIRE) != 0 &&
      result != SET_RESULT_FAILED)
    std::abort();
  return 0;
}
