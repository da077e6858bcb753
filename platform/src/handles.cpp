// The handle table: every kernel object of the process (events, mutexes, threads,
// devices, event logs) is reached through a HANDLE that maps to a reference-counted
// Object and the access granted when the handle was made.
//
// A handle value names a slot of the table and the slot's generation, which grows each
// time the slot is reused, so a handle used after CloseHandle fails with
// ERROR_INVALID_HANDLE instead of reaching whatever object came next. Finding a handle
// takes no lock and writes no shared memory but one reader count per group of threads:
// a reader counts itself, reads the slot and checks the value; CloseHandle empties the
// slot and then waits until every reader count has been seen at zero once, so no reader
// still looks at the entry when it goes. Inserting and removing take one lock. A wait
// holds its own references while it sleeps, so closing a handle while another thread
// waits on it is safe.
#include <pthread.h>
#include <sched.h>

#include <deque>
#include <mutex>
#include <vector>

#include "kernel.h"

namespace rackplat {
namespace {

// Read by every call on the handle and written by none: a line of its own, so that no
// neighbour's writes take it away from the readers' caches.
struct alignas(64) Entry {
  uintptr_t value;
  std::shared_ptr<Object> object;
  DWORD access;
};

// value = generation << (kSlotBits + 2) | slot << 2; generations start at 1, so no handle
// is null, and the low bits keep handles multiples of 4.
constexpr unsigned kSlotBits = 26;
constexpr unsigned kChunkBits = 10;
constexpr size_t kChunkSize = size_t{1} << kChunkBits;
constexpr size_t kChunks = (size_t{1} << kSlotBits) / kChunkSize;
constexpr uintptr_t kSlotMask = (uintptr_t{1} << kSlotBits) - 1;

struct Chunk {
  std::atomic<Entry*> slots[kChunkSize] = {};
};

// Reader counts, one cache line each; a thread keeps the one it was given.
constexpr unsigned kReaderGroups = 64;
struct alignas(64) ReaderCount {
  std::atomic<uint64_t> count{0};
};

// Everything here lives as long as the process: other modules' static destructors may
// still close handles while the process ends. The slots and reader counts are zero
// before any constructor runs (and take no memory until used).
constinit std::atomic<Chunk*> g_chunks[kChunks] = {};
constinit ReaderCount g_readers[kReaderGroups] = {};
constinit std::atomic<unsigned> g_nextGroup{0};

struct Table {
  std::mutex writer;                 // guards everything below and the writes to g_chunks
  std::vector<uint64_t> generation;  // per slot handed out so far
  std::deque<uint32_t> freeSlots;    // oldest first, so generations grow slowly
};

Table& TheTable() {
  static Table* table = new Table;
  return *table;
}

thread_local std::atomic<uint64_t>* t_readers = nullptr;
thread_local DWORD t_lastError = 0;

std::atomic<uint64_t>* Readers() {
  if (t_readers == nullptr)
    t_readers =
        &g_readers[g_nextGroup.fetch_add(1, std::memory_order_relaxed) % kReaderGroups].count;
  return t_readers;
}

std::atomic<Entry*>* SlotOf(uintptr_t value) {
  if (value == 0 || (value & 3) != 0) return nullptr;
  uintptr_t slot = (value >> 2) & kSlotMask;
  Chunk* chunk = g_chunks[slot >> kChunkBits].load(std::memory_order_acquire);
  return chunk ? &chunk->slots[slot & (kChunkSize - 1)] : nullptr;
}

// Returns once no reader that could have found an entry emptied before the call is
// still looking at it.
void WaitForReaders() {
  // Seen at zero after the slot was emptied (both seq_cst): every reader counted before
  // that has let go, and its release of the count orders its reads before the delete.
  for (ReaderCount& r : g_readers) {
    for (int spins = 0; r.count.load(std::memory_order_seq_cst) != 0; ++spins)
      if (spins > 64) ::sched_yield();
  }
}

// Empties the slot of value; the entry, or null when the handle is not in the table.
Entry* Unpublish(Table& t, uintptr_t value) {
  std::lock_guard<std::mutex> lock(t.writer);
  std::atomic<Entry*>* slot = SlotOf(value);
  if (slot == nullptr) return nullptr;
  Entry* entry = slot->load(std::memory_order_relaxed);
  if (entry == nullptr || entry->value != value) return nullptr;
  // A published entry holds its object.
  RACK_ASSERT(entry->object != nullptr);
  slot->store(nullptr, std::memory_order_seq_cst);
  t.freeSlots.push_back(static_cast<uint32_t>((value >> 2) & kSlotMask));
  return entry;
}

// A child of fork() has only the thread that forked, which holds no borrow: counts left
// by the parent's other threads would keep its CloseHandle waiting for ever.
void ClearReadersInChild() {
  for (ReaderCount& r : g_readers) r.count.store(0, std::memory_order_relaxed);
}

// At exit, the objects still open are let go as a table of the process would be: named
// events give their names up, descriptors close.
struct CloseAtExit {
  CloseAtExit() { (void)::pthread_atfork(nullptr, nullptr, ClearReadersInChild); }
  ~CloseAtExit() {
    Table& t = TheTable();
    std::vector<uintptr_t> values;
    {
      std::lock_guard<std::mutex> lock(t.writer);
      for (size_t c = 0; c < kChunks; ++c) {
        Chunk* chunk = g_chunks[c].load(std::memory_order_relaxed);
        if (chunk == nullptr) break;
        for (auto& slot : chunk->slots)
          if (Entry* e = slot.load(std::memory_order_relaxed)) values.push_back(e->value);
      }
    }
    for (uintptr_t v : values) RemoveHandle(reinterpret_cast<HANDLE>(v));
  }
} g_closeAtExit;

}  // namespace

ObjectRef& ObjectRef::operator=(ObjectRef&& other) noexcept {
  if (this != &other) {
    reset();
    object_ = other.object_;
    source_ = other.source_;
    readers_ = other.readers_;
    kept_ = std::move(other.kept_);
    other.object_ = nullptr;
    other.source_ = nullptr;
    other.readers_ = nullptr;
  }
  return *this;
}

void ObjectRef::keep() {
  if (readers_ == nullptr) return;
  kept_ = *source_;
  // Still borrowed, the table's reference cannot have gone: it is the same object.
  RACK_ASSERT(kept_.get() == object_);
  endBorrow();
  readers_ = nullptr;
  source_ = nullptr;
}

std::shared_ptr<Object> ObjectRef::shared() const {
  return readers_ ? *source_ : kept_;
}

ObjectRef BorrowHandle(HANDLE handle, DWORD* access) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  std::atomic<Entry*>* slot = SlotOf(value);
  ObjectRef ref;
  if (slot == nullptr) return ref;
  std::atomic<uint64_t>* readers = Readers();
  // Counted before the slot is read: a CloseHandle that empties the slot later waits.
  readers->fetch_add(1, std::memory_order_seq_cst);
  Entry* entry = slot->load(std::memory_order_seq_cst);
  if (entry == nullptr || entry->value != value) {
    readers->fetch_sub(1, std::memory_order_release);
    return ref;
  }
  if (access) *access = entry->access;
  ref.object_ = entry->object.get();
  ref.source_ = &entry->object;
  ref.readers_ = readers;
  return ref;
}

HANDLE InsertHandle(std::shared_ptr<Object> object, DWORD access) {
  if (!object) return nullptr;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.writer);
  uint32_t slot;
  if (!t.freeSlots.empty()) {
    slot = t.freeSlots.front();
    t.freeSlots.pop_front();
    // A free slot was emptied by Unpublish and holds no entry.
    RACK_ASSERT(g_chunks[slot >> kChunkBits]
                    .load(std::memory_order_relaxed)
                    ->slots[slot & (kChunkSize - 1)]
                    .load(std::memory_order_relaxed) == nullptr);
  } else {
    if (t.generation.size() > kSlotMask) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    slot = static_cast<uint32_t>(t.generation.size());
    t.generation.push_back(0);
    std::atomic<Chunk*>& chunk = g_chunks[slot >> kChunkBits];
    if (chunk.load(std::memory_order_relaxed) == nullptr)
      chunk.store(new Chunk{}, std::memory_order_release);
  }
  uintptr_t value = (static_cast<uintptr_t>(++t.generation[slot]) << (kSlotBits + 2)) |
                    (static_cast<uintptr_t>(slot) << 2);
  // The value names its slot, and no handle is null or misaligned.
  RACK_ASSERT(((value >> 2) & kSlotMask) == slot && (value & 3) == 0 && value != 0);
  auto* entry = new Entry{value, std::move(object), access};
  g_chunks[slot >> kChunkBits]
      .load(std::memory_order_relaxed)
      ->slots[slot & (kChunkSize - 1)]
      .store(entry, std::memory_order_release);
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupHandle(HANDLE handle, DWORD* access) {
  return BorrowHandle(handle, access).shared();
}

bool RemoveHandle(HANDLE handle) {
  Table& t = TheTable();
  Entry* entry = Unpublish(t, reinterpret_cast<uintptr_t>(handle));
  if (entry == nullptr) return false;
  WaitForReaders();
  // The object's destructor (closing descriptors, releasing a name) runs outside the
  // table lock.
  delete entry;
  return true;
}

}  // namespace rackplat

extern "C" {

DWORD WINAPI GetLastError(void) {
  return rackplat::t_lastError;
}

void WINAPI SetLastError(DWORD code) {
  rackplat::t_lastError = code;
}

BOOL WINAPI CloseHandle(HANDLE object) {
  if (!rackplat::RemoveHandle(object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
