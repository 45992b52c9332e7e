// Notices: the one-line messages the ingest code has for the person running
// it (a file waited for, a flush that failed and will be tried again, a
// backlog that overflowed, a detail file deleted). The agent, the sources
// and the retention sweep never print: they hand each notice, a finished
// line without its newline, to the SayFn their owner passed in (the commands
// in cli/ print it on standard error). An empty SayFn drops the notices.
//
// A SayFn may be called from several threads at once (followers, listener
// workers and flusher, the retention thread); it must be safe for that, and
// must not call back into the agent (its locks may be held while it runs).
#pragma once

#include <functional>
#include <string_view>

namespace kestrovan::agent {

using SayFn = std::function<void(std::string_view line)>;

// Hands `line` to `say` when one is set.
inline void Say(const SayFn& say, std::string_view line) {
  if (say) say(line);
}

}  // namespace kestrovan::agent
