// The store: one SQLite database per instance root, <RACKAGENT_ROOT>/system.db, shared by
// every process of that root. The registry (registry*.cpp) and the event log
// (eventlog*.cpp) keep their tables in it. Only platform/src includes this header.
//
// Connections. OpenConnection() gives a connection of the caller's own: the file is
// created 0600 (the root's directories 0700 through EnsureInstanceRoot), the journal is
// WAL (readers never wait for a writer, and see only committed transactions),
// synchronous=NORMAL, and a busy time-out of BusyTimeoutMs() lets a writer wait for
// another one instead of failing at once. SQLite serialises writers per database file,
// not per table, so a connection is "entangled" with whatever transaction it has open:
//
//   - The registry owns its connections. Its units of work (a thread's outermost open
//     key handle: every change made while that handle is open is committed together
//     when it closes) run on connections that nobody else sees.
//   - Anyone else (the event log) opens a connection with OpenConnection(), creates its
//     own tables with Exec() ("CREATE TABLE IF NOT EXISTS ..."), writes in autocommit
//     or in short transactions of its own, and never hands it to the registry. Such a
//     connection is never part of a registry unit of work: a record written on it is
//     committed when its own statement ends, whatever registry handles are open.
//
// A registry unit of work holds the store's write lock only from its first change to
// the moment its outermost handle closes (one publication, milliseconds) and never
// longer than UnitOfWorkMaxMs() (nor past UnitIdleMs() without a call): a watchdog
// commits a unit that outlives it, so a handle left open cannot block other writers for
// good. A write on another connection issued
// by a thread whose own unit of work holds the lock would wait on itself; ReleaseForWriter()
// (called before such a write) commits the calling thread's unit first, so the event log
// of a failing publication is never held back by the publication.
//
// Statuses. Every failure is a Windows registry status (StatusFromSqlite): a file that
// is not a database ERROR_BADDB (1009), a damaged one ERROR_REGISTRY_CORRUPT (1015), an
// I/O failure or a lock held beyond the busy time-out ERROR_REGISTRY_IO_FAILED (1016), a
// file or directory that cannot be written ERROR_ACCESS_DENIED (5), no memory
// ERROR_OUTOFMEMORY (14). SQL takes outside text only through bound parameters.
#ifndef RACK_PLATFORM_STORE_H
#define RACK_PLATFORM_STORE_H

#include <sqlite3.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "internal.h"

namespace rackplat {
namespace store {

// <InstanceRoot()>/system.db, read at every call.
std::string DatabasePath();

// Milliseconds a connection waits for another writer before its statement fails with
// ERROR_REGISTRY_IO_FAILED: 5000, or RACKAGENT_STORE_BUSY_MS when set (tests of a store
// locked too long). Real time: the clock's scale does not apply.
int BusyTimeoutMs();

// Longest life of a registry unit of work that holds the write lock: 3000 ms, or
// RACKAGENT_STORE_UNIT_MS when set. Far above one publication and any scheduling delay
// of its thread, below the busy time-out, so a writer waiting behind a key held open
// always gets through.
int UnitOfWorkMaxMs();

// A registry unit of work that makes no call for this long ends (commits), and a unit
// that only reads keeps its snapshot no longer than this: 1000 ms, or
// RACKAGENT_STORE_IDLE_MS when set. A publication makes its calls back to back, but its
// thread may be kept off the processor for a while on a loaded machine, which must not
// split it; a key held open across waits must neither hold the write lock nor read stale
// data for long.
int UnitIdleMs();

// Opens a new connection as described above. Returns null and sets *status (never
// ERROR_SUCCESS) when the root, the file or the WAL cannot be set up. The caller owns the
// connection and closes it with CloseConnection(), on the thread that uses it or under a
// lock of its own (a connection is safe to pass between threads, not to use from two at
// once).
//
// *identity (when given) records the files the connection was opened on, for Examine()
// and CloseConnection().
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;  // 0: no such file
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};
// The store file as Revalidate last found its header whole: size and change times. A
// file whose stat shows the same is unchanged since (every write and truncation moves its
// times), so the header is not read again.
struct FileState {
  bool known = false;
  off_t size = 0;
  struct timespec mtime = {}, ctime = {};
};
struct Identity {
  FileId db, wal, shm;
  FileState header;
};
sqlite3* OpenConnection(DWORD* status, Identity* identity = nullptr);
// sqlite3_open_v2 for every database the layer opens. The first call configures SQLite for
// the process: no memory statistics, which would take a global mutex at every allocation.
int OpenDatabase(const std::string& path, int flags, sqlite3** db);
// Closes db. When the file at the path is no longer the one of *identity, SQLite is kept
// from removing the -wal and -shm files by name: they may belong to the store now there.
void CloseConnection(sqlite3* db, const Identity* identity = nullptr);

// A store changed under its connections: removed, replaced by another file (its
// identity changed), or damaged (truncated or overwritten: the header read through the
// connection's own descriptor is gone; or `damaged`, when a statement on it failed as on
// a damaged database). Revalidate checks the store of db, opened as *old (one stat, and
// a read of 16 bytes when the stat shows the file written or cut since the header was
// last read: called when a unit of work begins, never inside one; it names in *old the
// -wal and -shm files a new store did not have yet, and what the header read found). When it
// changed, it repairs the path under the store's path lock (a damaged store is set
// aside as system.db.damaged-<time>-<pid> with its -wal and -shm; journal files of the
// old store left at the path are dropped), opens a new connection there (creating the
// file when it is missing), restores the old content into it where the path lost it
// (removed, or damaged while the copy still open passes a quick check), says what
// happened once per process on stderr and to syslog, and returns the new connection
// with *identity; the caller closes db with CloseConnection(db, old). Returns db when
// nothing changed, null with *status when no new connection can be opened (the next
// call tries again). A process that only looks (ExistingOnly()) repairs nothing: it opens
// whatever store is at the path, and a damaged one fails. The caller holds the lock that
// guards db.
sqlite3* Revalidate(sqlite3* db, Identity* old, bool damaged, Identity* identity, DWORD* status);

// Runs SQL without parameters (schema statements, BEGIN/COMMIT). Returns ERROR_SUCCESS
// or the status of the failure.
DWORD Exec(sqlite3* db, const char* sql);

// Exec, run again while another connection holds a lock, until BusyTimeoutMs() has
// passed: SQLite does not call the busy handler for every lock it takes (a change of
// journal mode takes the exclusive lock without it), and connections that open a new
// store at the same moment meet exactly there. For schema statements.
DWORD ExecPatiently(sqlite3* db, const char* sql);

// True once the process has asked for StoreOpenExistingOnly() (rack_platform_test.h):
// OpenConnection() then creates no directory and no file and never changes the journal
// mode, and nobody creates tables; a missing store is ERROR_FILE_NOT_FOUND.
bool ExistingOnly();

// The registry status for a SQLite result code (extended codes accepted).
DWORD StatusFromSqlite(int rc);

// Commits the calling thread's registry unit of work if it holds the write lock, so that
// a write the thread makes next on a connection of its own does not wait on itself.
// Cheap when the thread has none. Implemented by the registry.
void ReleaseForWriter();

}  // namespace store
}  // namespace rackplat

#endif
