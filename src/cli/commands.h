// The commands. Each command has a settings struct (its defaults are
// the flag defaults), a flag declaration that binds the struct's fields, a
// parse step that fills the struct from the arguments after the command word
// and checks the usage rules, and one command function (cmdReplay, ...) that
// runs the parse step and then the command's body. Each command lives in its
// own file, cmd_<word>.cpp, with the parse step kept apart from the body.
//
// Parse steps print their own messages (flag errors with the flag summary,
// "-h" summary, usage lines such as "需要 -db") to standard error and return
// the exit status the command must end with; nullopt means "go on".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "cli/listen_net.h"

namespace kestrovan::cli {

// What the three ingest commands (replay, listen, tail) have in common.
// Defaults are listen's and tail's; replay turns -detail and -route off.
struct IngestSettings {
  std::string site = "default";  // -site: site name (the fallback site with -route)
  std::string db;                // -db: main database path; required
  bool detail = true;            // -detail: also store every request in detail databases
  double slow = 1.0;             // -slow: slow-request threshold, seconds
  bool route = true;             // -route: route requests to sites by their host
  // -keep-days: detail files kept, days before today; 0 = all (listen and tail
  // delete older ones as days pass, replay once before reading)
  int keep_days = 30;
  // -verify-spider: check named crawlers' addresses by reverse and forward DNS
  // (off for replay: an old log's addresses may have changed hands since)
  bool verify_spider = true;
  std::string dns;  // -dns: DNS server "ip[:port]" for -verify-spider; "" = the system's
  // -detail-store: "" for the per-day SQLite files, or clickhouse://HOST:PORT/DATABASE
  // (turns -detail on); the password comes from KESTROVAN_CLICKHOUSE_PASSWORD(_FILE)
  std::string detail_store;
  std::string detail_spool;        // -detail-spool: ClickHouse spool directory; "" = <db>.chspool
  int64_t detail_spool_mb = 1024;  // -detail-spool-mb: the spool's bound in MB
};

// replay: read whole log files (plain or gzip) once.
struct ReplaySettings : IngestSettings {
  ReplaySettings() {
    detail = false;
    route = false;
    keep_days = 0;  // a replay of old logs deletes nothing unless asked
    verify_spider = false;
  }
  std::string detail_dir;     // -detail-dir: detail directory; empty = beside the main database
  std::string mode = "auto";  // -mode: auto|json|combined, handed to the agent unchecked
  int64_t mem_mb = 256;       // -mem: hard memory ceiling in MB; 0 = none
  bool json = false;          // -json: print the summary as JSON on standard output
  std::vector<std::string> files;  // log files in the order given; at least one required
};

// listen: receive log lines on a unix datagram socket and/or the network
// until stopped.
struct ListenSettings : IngestSettings {
  std::string sock = "/tmp/kestrovan.sock";  // -sock: unix datagram socket path
  int64_t mem_mb = 256;                      // -mem: hard memory ceiling in MB
  NetSettings net;  // -udp -tcp -tls -tls-cert -tls-key -tls-ca -allow (cli/listen_net.h)
  std::vector<std::string> args;  // arguments after the flags (unused)
};

// tail: follow growing log files until stopped, remembering positions.
struct TailSettings : IngestSettings {
  std::string offset;              // -offset: offsets file; empty = offsets.json beside -db
  std::vector<std::string> files;  // log files to follow; at least one required
};

// serve: the web interface and JSON API.
struct ServeSettings {
  std::string db = "/var/lib/kestrovan/kestrovan.db";  // -db: main database path
  std::string detail_store;  // -detail-store: "" = the SQLite files, or clickhouse://...
  std::string detail_dir;    // -detail-dir: detail directory; empty = beside the main database
  std::string addr = "0.0.0.0:8899";  // -addr: listen address (":8899" or "127.0.0.1:8899")
  std::string metrics;                // -metrics: Prometheus endpoint "host:port"; empty = none
  std::vector<std::string> args;      // arguments after the flags (unused)
};

// stats: print one day's figures of the main database.
struct StatsSettings {
  std::string db;                 // -db: main database path; required
  int64_t date = 0;               // -date: day as YYYYMMDD; 0 = the latest stored day
  std::vector<std::string> args;  // arguments after the flags (unused)
};

// backup: a consistent copy of the main database (and detail files) while
// writers run (cmd_backup.cpp).
struct BackupSettings {
  std::string db;          // -db: main database path; required
  std::string out;         // -o: backup directory, made when missing; required
  std::string detail_dir;  // -detail-dir: detail directory; empty = beside the main database
  bool detail = false;     // -detail: also copy the detail files (all, or those of -from..-to)
  int64_t from = 0;        // -from: first day (YYYYMMDD) of detail files; implies -detail
  int64_t to = 0;          // -to: last day (YYYYMMDD) of detail files; implies -detail
  std::vector<std::string> args;  // arguments after the flags (unused)
};

// Bind each field to its flag on `fs`, with the field's current value as the
// default (so a default-constructed struct gives the documented defaults).
// DeclareIngestFlags binds the shared fields (-site -db -detail -slow -route
// -keep-days -verify-spider -dns; -route with the command's help text); each ingest command's
// DeclareFlags calls it and adds its own.
void DeclareIngestFlags(FlagSet& fs, IngestSettings& s,
                        std::string_view route_help = "按域名分流到不同站点");
// The parse step the ingest commands share, after the command's DeclareFlags
// on `fs`: parses `args`, hands the arguments after the flags to `rest`, and
// checks the shared usage rules: -db is given (with `files_required`, and at
// least one log file), -keep-days is not negative, -dns is "ip[:port]".
std::optional<int> ParseIngestArgs(FlagSet& fs, std::span<const std::string> args,
                                   IngestSettings& s, std::vector<std::string>& rest,
                                   bool files_required);
void DeclareFlags(FlagSet& fs, ReplaySettings& s);
void DeclareFlags(FlagSet& fs, ListenSettings& s);
void DeclareFlags(FlagSet& fs, TailSettings& s);
void DeclareFlags(FlagSet& fs, ServeSettings& s);
void DeclareFlags(FlagSet& fs, StatsSettings& s);
void DeclareFlags(FlagSet& fs, BackupSettings& s);

// Parse steps: fill `s` from the arguments after the command word.
std::optional<int> ParseReplay(std::span<const std::string> args, ReplaySettings& s);
std::optional<int> ParseListen(std::span<const std::string> args, ListenSettings& s);
std::optional<int> ParseTail(std::span<const std::string> args, TailSettings& s);
std::optional<int> ParseServe(std::span<const std::string> args, ServeSettings& s);
std::optional<int> ParseStats(std::span<const std::string> args, StatsSettings& s);
std::optional<int> ParseBackup(std::span<const std::string> args, BackupSettings& s);

// Commands: the arguments after the command word in, the exit status out
// (0 success or help, 1 runtime failure, 2 usage error).
int cmdReplay(std::span<const std::string> args);
int cmdListen(std::span<const std::string> args);
int cmdTail(std::span<const std::string> args);
int cmdServe(std::span<const std::string> args);
int cmdStats(std::span<const std::string> args);
int cmdBackup(std::span<const std::string> args);

}  // namespace kestrovan::cli
