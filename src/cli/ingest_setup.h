// What the three ingest commands (replay, listen, tail) share beyond their
// settings (IngestSettings, cli/commands.h): the agent's configuration made
// from those settings, the agent built from it, and where the ingest code's
// notices (agent/notice.h) are printed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "cli/commands.h"

namespace kestrovan::cli {

// Prints one notice of the ingest code on standard error, with its newline.
// Safe from several threads at once (one write per line).
void PrintNotice(std::string_view line);

// The agent's configuration from the shared settings: site, main database,
// detail databases beside it, detail on/off, slow threshold and routing; the
// parse mode "auto"; notices printed by PrintNotice. Memory limit, flush
// count and session settings stay at zero, so the agent's defaults apply
// unless the command sets them.
agent::Config AgentConfig(const IngestSettings& s);

// With -verify-spider, installs on `agent` the DNS verifier of crawler
// claims, asking -dns (empty: the system's resolver). Call it after the
// command's SignalWatcher is constructed, like every thread start (the
// verifier's resolver threads also block every signal themselves).
void InstallSpiderVerifier(agent::Agent& agent, const IngestSettings& s);

// Builds the agent. On failure prints "初始化失败: <error>" to standard error
// and returns null (exit status 1).
std::unique_ptr<agent::Agent> NewAgent(agent::Config cfg);

}  // namespace kestrovan::cli
