// rack-selfcheck: exercises the platform layer once, in a temporary instance root of its
// own, and prints one line per check. Exit status 0 and "platform self-check: ok" when
// every check passed, 1 otherwise. It runs at a time scale of 0.01, so the whole check
// takes a fraction of a second.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "rack_platform.h"
#include "rack_platform_test.h"

namespace {

// Each check below sets up its own platform objects, works out one verdict and hands it to Report,
// which prints it and counts failures here. main points the instance root at a fresh directory and
// shortens time before the first check, then turns this count into the closing line and exit
// status. A failed check doesn't stop the later ones.
int g_failures = 0;

void Report(const char* check, bool ok, const std::string& detail) {
  std::printf("  %-6s %-16s %s\n", ok ? "ok" : "FAILED", check, detail.c_str());
  if (!ok) ++g_failures;
}

std::string Hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(v));
  return buf;
}

void CheckEvents() {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Setting an event that is already signalled adds nothing, so the first wait uses up the single
  // signal and the second, with a zero time-out, must return WAIT_TIMEOUT.
  bool ok = e != nullptr && SetEvent(e) && SetEvent(e);
  DWORD first = ok ? WaitForSingleObject(e, 0) : WAIT_FAILED;
  DWORD second = ok ? WaitForSingleObject(e, 0) : WAIT_FAILED;
  Report("events", ok && first == WAIT_OBJECT_0 && second == WAIT_TIMEOUT,
         "auto-reset, two sets released one wait (" + Hex(first) + ", then " + Hex(second) + ")");
  if (e) CloseHandle(e);
}

void CheckWaits() {
  HANDLE e[3];
  for (auto& h : e) h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The higher index is set first, so a result of WAIT_OBJECT_0 + 1 shows that array position
  // decides, not the order of setting. e[0] stays unset, and e[2] must still satisfy a wait of its
  // own afterwards.
  SetEvent(e[2]);
  SetEvent(e[1]);
  DWORD r = WaitForMultipleObjects(3, e, FALSE, 1000);
  DWORD rest = WaitForSingleObject(e[2], 0);
  Report("waits", r == WAIT_OBJECT_0 + 1 && rest == WAIT_OBJECT_0,
         "lowest of three signalled won (" + Hex(r) + "), the other kept its signal");
  DWORD bad = WaitForSingleObject(reinterpret_cast<HANDLE>(0x7770), 0);
  // Read straight after the failed wait, before a later call can replace the thread's last error.
  DWORD error = GetLastError();
  Report("bad handle", bad == WAIT_FAILED && error == ERROR_INVALID_HANDLE,
         "wait " + Hex(bad) + ", error " + std::to_string(error));
  for (auto& h : e) CloseHandle(h);
}

void CheckTimeOut() {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  rackplat::ClockStartRecording();
  // At scale 0.01 this wait lasts about 100 ms, yet the record must hold the requested 10000, and
  // exactly one entry.
  DWORD r = WaitForSingleObject(e, 10000);
  auto record = rackplat::ClockRecord();
  rackplat::ClockStopRecording();
  bool recorded = record.size() == 1 && record[0].milliseconds == 10000;
  Report("time-out", r == WAIT_TIMEOUT && recorded,
         "10000 ms wait ended with " + std::to_string(r) + " at scale " +
             std::to_string(rackplat::ClockScale()) +
             (recorded ? ", recorded unscaled" : ", not recorded"));
  CloseHandle(e);
}

DWORD WINAPI ReturnSeven(LPVOID) {
  return 7;
}

// Ends while still owning the mutex, which is what leaves it abandoned for CheckMutex.
DWORD WINAPI TakeAndLeave(LPVOID mutex) {
  WaitForSingleObject(static_cast<HANDLE>(mutex), 0);
  return 0;
}

void CheckThread() {
  HANDLE t = CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, nullptr);
  DWORD r = t ? WaitForSingleObject(t, 10000) : WAIT_FAILED;
  // Stays 0 if the thread can't be created, so the comparison with 7 can't pass by accident.
  DWORD code = 0;
  if (t) GetExitCodeThread(t, &code);
  Report("thread", r == WAIT_OBJECT_0 && code == 7, "ended with exit code " + std::to_string(code));
  if (t) CloseHandle(t);
}

void CheckMutex() {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE t = m ? CreateThread(nullptr, 0, TakeAndLeave, m, 0, nullptr) : nullptr;
  // The thread must have ended before the next wait; otherwise this thread could take the mutex
  // first and see WAIT_OBJECT_0 instead of WAIT_ABANDONED.
  if (t) WaitForSingleObject(t, 10000);
  DWORD r = m ? WaitForSingleObject(m, 1000) : WAIT_FAILED;
  // An abandoned wait still grants ownership, so the first release succeeds; the second finds no
  // owner and must fail.
  BOOL released = m && ReleaseMutex(m);
  BOOL again = m && ReleaseMutex(m);
  DWORD error = GetLastError();
  Report("mutex", r == WAIT_ABANDONED && released && !again && error == ERROR_NOT_OWNER,
         "abandoned by its ended owner (" + Hex(r) + "), release by a non-owner refused");
  if (t) CloseHandle(t);
  if (m) CloseHandle(m);
}

void CheckNamedEvent() {
  HANDLE owner = CreateEventA(nullptr, FALSE, FALSE, "RackSelfCheck");
  HANDLE setter = OpenEventA(EVENT_MODIFY_STATE, FALSE, "RackSelfCheck");
  HANDLE waiter = OpenEventA(SYNCHRONIZE, FALSE, "RackSelfCheck");
  bool opened = owner && setter && waiter;
  // This handle was opened with SYNCHRONIZE alone, so it may wait but not set.
  bool denied = opened && !SetEvent(waiter) && GetLastError() == ERROR_ACCESS_DENIED;
  bool woke = opened && SetEvent(setter) && WaitForSingleObject(waiter, 1000) == WAIT_OBJECT_0;
  // A named event lives until its last handle closes, so all three go before the name is tried
  // again.
  for (HANDLE h : {owner, setter, waiter})
    if (h) CloseHandle(h);
  HANDLE gone = OpenEventA(SYNCHRONIZE, FALSE, "RackSelfCheck");
  bool vanished = gone == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND;
  Report("named event", opened && denied && woke && vanished,
         "opened by name, rights enforced, gone with its last handle");
}

void CheckSection() {
  auto* p = static_cast<unsigned char*>(PlatformMapSharedSection("rckSelfCheck", 24));
  bool zero = true;
  for (int i = 0; i < 24; ++i) zero = zero && p[i] == 0;
  bool same = PlatformMapSharedSection("rckSelfCheck", 24) == p;
  Report("shared section", zero && same, "mapped zero-filled, one mapping per name");
}

void CheckLibrary() {
  HMODULE m = LoadLibraryA("rackselfcheck-missing.dll");
  // Saved before the second load overwrites it.
  DWORD error = GetLastError();
  HMODULE tricky = LoadLibraryA("../rackplatform.dll");
  DWORD trickyError = GetLastError();
  Report("library",
         m == nullptr && error == ERROR_MOD_NOT_FOUND && tricky == nullptr &&
             trickyError == ERROR_MOD_NOT_FOUND,
         "missing library " + std::to_string(error) + ", path in the name " +
             std::to_string(trickyError));
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "rack-selfcheck-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real path used for the
  // root and the removal.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("rack-selfcheck: mkdtemp");
    return 1;
  }
  ::setenv("RACKAGENT_ROOT", pattern.c_str(), 1);
  rackplat::ClockSetScale(0.01);

  CheckEvents();
  CheckWaits();
  CheckTimeOut();
  CheckThread();
  CheckMutex();
  CheckNamedEvent();
  CheckSection();
  CheckLibrary();

  std::error_code ec;
  // With an error code passed, a failed removal neither throws nor alters the exit status.
  std::filesystem::remove_all(pattern, ec);
  if (g_failures != 0) {
    std::printf("platform self-check: FAILED (%d)\n", g_failures);
    return 1;
  }
  std::printf("platform self-check: ok\n");
  return 0;
}
