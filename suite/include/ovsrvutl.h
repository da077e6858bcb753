/*
 * The server utility library (libovsrvutl.so, "ovsrvutl.dll" on Windows): the error-report
 * routine that every reporting operation of the agent calls, and read access to the
 * server's SMBIOS tables. The agent links it at build time and calls it by these names.
 *
 * Reports. OrvMgmtReportError records one report (identifier, string or none, code, time)
 * as an event-log record of the source "ovsrvutl"; `rackctl reports` lists them. It never
 * changes the caller's state: the thread's last error is the same after the call.
 *
 * SMBIOS. The table comes from /sys/firmware/dmi/tables/DMI, or from the file named by
 * RACKAGENT_SMBIOS: a raw structure table, or a dump as `dmidecode --dump-bin` writes it
 * (an "_SM3_" or "_SM_" entry point at offset 0 that gives the file offset of the table).
 * Structures that do not fit the table (a length byte below 4, a formatted area or a
 * string set running past the end, no double NUL) end the walk: they and everything after
 * them are "not found". Pointers handed out stay valid until the process ends, and at
 * least 256 bytes are readable from the start of every structure handed out (bytes past
 * the structure's own length read as zero), so a reader of a fixed formatted-area offset
 * never leaves the buffer.
 */
#ifndef OVSRVUTL_H
#define OVSRVUTL_H

#include "rack_platform.h"

#if defined(_WIN32) && defined(OVSRVUTL_BUILDING)
#define OVSRVUTL_API __declspec(dllexport)
#elif defined(_WIN32)
#define OVSRVUTL_API __declspec(dllimport)
#else
#define OVSRVUTL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The event-log source under which reports are recorded. */
#define OVSRVUTL_REPORT_SOURCE "ovsrvutl"

/* Records a report. `text` may be null (no string). Returns 0 when the report was
 * recorded, else the event log's status (the report then goes to stderr instead, so it
 * is never lost silently). The caller's last error is kept either way. */
OVSRVUTL_API DWORD OrvMgmtReportError(DWORD messageId, const char* text, DWORD code);

/* (Re)reads the SMBIOS table. Returns 0 when a table with at least one structure was
 * read, else a status (ERROR_FILE_NOT_FOUND, ERROR_READ_FAULT, ERROR_BADDB for a file
 * that holds no usable structure). Pointers from an earlier table stay valid. */
OVSRVUTL_API DWORD InitSMBIOS(void);

/* Non-zero when a table is loaded (reading it first if InitSMBIOS was never called). */
OVSRVUTL_API DWORD IsSMBIOSAvailable(void);

/* Non-zero when found: *structure then points at the formatted area (the header byte
 * first) of the instance'th structure (0 = the first) of that type, followed by its
 * string set. On "not found" *structure is set to null. */
OVSRVUTL_API DWORD SmbGetRecordByType(DWORD type, DWORD instance, BYTE** structure);

/* The string number `number` (from 1) of a structure that SmbGetRecordByType handed out,
 * or null: for number 0, a number beyond the structure's string set, or a pointer that
 * is not such a structure. */
OVSRVUTL_API const char* SmbGetStringByNumber(const BYTE* structure, DWORD number);

#ifdef __cplusplus
}
#endif

#endif /* OVSRVUTL_H */
