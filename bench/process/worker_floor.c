/* The whole-loop floor of the worker, in plain C: what a process that does the worker's
 * work in the most direct way costs per poll. It waits out the interval on a timer, makes
 * the bus library calls of one poll (read from a file, as bench-poll-requests prints
 * them), builds the rows by copying the answers into them and publishes every row in one
 * transaction: one table upserted by an integer key, the store's journal settings (WAL,
 * synchronous=NORMAL). It runs until SIGTERM and prints its polls.
 *
 * Usage: bench-worker-floor REQUESTS ROWS DB INTERVAL_MS
 *   ROWS: a store whose area records (the values of the keys below "Rack") give the rows
 *   and their sizes; DB: the floor's own database, created. */
#include <errno.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "orvipmb_sim.h"

#define MAX_CALLS 1024
#define MAX_ROWS 256
#define ANSWER_SIZE 512

struct Call {
  uint32_t op, command, address, index, kind;
};

static volatile sig_atomic_t stopping = 0;

static void OnTerm(int signal) {
  (void)signal;
  stopping = 1;
}

static size_t ReadCalls(const char* path, struct Call* calls) {
  FILE* in = fopen(path, "r");
  size_t n = 0;
  if (in == NULL) return 0;
  while (n < MAX_CALLS && fscanf(in, "%u %u %u %u %u", &calls[n].op, &calls[n].command,
                                 &calls[n].address, &calls[n].index, &calls[n].kind) == 5)
    ++n;
  fclose(in);
  return n;
}

int main(int argc, char** argv) {
  static struct Call calls[MAX_CALLS];
  static unsigned char answers[MAX_CALLS][ANSWER_SIZE];
  static unsigned char* rows[MAX_ROWS];
  static int sizes[MAX_ROWS];
  if (argc != 5) {
    fprintf(stderr, "usage: bench-worker-floor REQUESTS ROWS DB INTERVAL_MS\n");
    return 2;
  }
  size_t ncalls = ReadCalls(argv[1], calls);
  size_t nrows = 0;
  sqlite3* source = NULL;
  sqlite3_stmt* select = NULL;
  if (sqlite3_open_v2(argv[2], &source, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
      sqlite3_prepare_v2(source,
                         "SELECT v.data FROM reg_values v JOIN reg_keys k ON v.key = k.id"
                         " JOIN reg_keys p ON k.parent = p.id WHERE p.name = 'Rack'",
                         -1, &select, NULL) == SQLITE_OK) {
    while (nrows < MAX_ROWS && sqlite3_step(select) == SQLITE_ROW) {
      sizes[nrows] = sqlite3_column_bytes(select, 0);
      rows[nrows] = calloc(1, (size_t)sizes[nrows] + 1);
      memcpy(rows[nrows], sqlite3_column_blob(select, 0), (size_t)sizes[nrows]);
      ++nrows;
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(source);
  if (ncalls == 0 || nrows == 0) {
    fprintf(stderr, "bench-worker-floor: no calls or no rows\n");
    return 1;
  }

  sqlite3* db = NULL;
  sqlite3_stmt* upsert = NULL;
  if (sqlite3_open(argv[3], &db) != SQLITE_OK ||
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                   "CREATE TABLE IF NOT EXISTS flat(id INTEGER PRIMARY KEY,"
                   " type INTEGER NOT NULL, data BLOB NOT NULL)",
                   NULL, NULL, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "INSERT INTO flat(id, type, data) VALUES(?1, 3, ?2)"
                         " ON CONFLICT(id) DO UPDATE SET type = excluded.type,"
                         " data = excluded.data",
                         -1, &upsert, NULL) != SQLITE_OK) {
    fprintf(stderr, "bench-worker-floor: %s\n", sqlite3_errmsg(db));
    return 1;
  }

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnTerm;
  sigaction(SIGTERM, &action, NULL);
  long interval = atol(argv[4]);
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  struct itimerspec spec;
  spec.it_interval.tv_sec = interval / 1000;
  spec.it_interval.tv_nsec = (interval % 1000) * 1000000L;
  spec.it_value = spec.it_interval;
  timerfd_settime(timer, 0, &spec, NULL);

  unsigned long polls = 0;
  while (!stopping) {
    uint64_t expirations;
    if (read(timer, &expirations, sizeof expirations) != sizeof expirations) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < ncalls; ++i) {
      const struct Call* c = &calls[i];
      if (c->op == SIM_OP_WHOAMI) {
        uint16_t enclosure;
        uint8_t bus;
        whoami(&enclosure, &bus);
      } else if (c->op == SIM_OP_IS_SERVER) {
        answers[i][0] = (unsigned char)is_server_enclosure(c->address);
      } else if (c->op == SIM_OP_GET) {
        ipmb_get_data_ex(c->command, c->address, c->index, c->kind, answers[i], 0);
      }
    }
    for (size_t r = 0; r < nrows; ++r) {
      size_t n = (size_t)sizes[r] < ANSWER_SIZE ? (size_t)sizes[r] : ANSWER_SIZE;
      memcpy(rows[r], answers[r % ncalls], n);
    }
    sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL);
    for (size_t r = 0; r < nrows; ++r) {
      sqlite3_bind_int64(upsert, 1, (sqlite3_int64)(r + 1));
      sqlite3_bind_blob(upsert, 2, rows[r], sizes[r], SQLITE_STATIC);
      sqlite3_step(upsert);
      sqlite3_reset(upsert);
    }
    sqlite3_exec(db, "COMMIT", NULL, NULL, NULL);
    ++polls;
  }
  printf("polls %lu rows %zu calls %zu\n", polls, nrows, ncalls);
  sqlite3_finalize(upsert);
  sqlite3_close(db);
  return 0;
}
