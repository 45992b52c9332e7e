// What the three ingest commands (replay, listen, tail) share beyond their
// settings (IngestSettings, cli/commands.h): the agent's configuration made
// from those settings, and the agent built from it.
#pragma once

#include <memory>

#include "agent/agent.h"
#include "cli/commands.h"

namespace kestrovan::cli {

// The agent's configuration from the shared settings: site, main database,
// detail databases beside it, detail on/off, slow threshold and routing; the
// parse mode "auto". Memory limit, flush count and session settings stay at
// zero, so the agent's defaults apply unless the command sets them.
agent::Config AgentConfig(const IngestSettings& s);

// Builds the agent. On failure prints "初始化失败: <error>" to standard error
// and returns null (exit status 1).
std::unique_ptr<agent::Agent> NewAgent(agent::Config cfg);

}  // namespace kestrovan::cli
