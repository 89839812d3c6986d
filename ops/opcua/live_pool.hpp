// The process's pool of live sessions, one per connection key. A forked
// child starts with an empty pool and never touches the parent's sockets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "live_session.hpp"

namespace norvane::live {

// The pool's session for the settings, made when there is none.
std::shared_ptr<Session> acquire_session(const ConnectionSettings& settings);
// Every session in the pool.
std::vector<std::shared_ptr<Session>> all_sessions();
std::vector<SessionStats> session_stats();
// Closes every session, each once no call runs on it; returns how many
// there were. A call that starts meanwhile waits for the close and then
// gets a new session.
std::size_t close_all_sessions();

// The one entry point of the ops: runs body(session) on the pool's session
// of the settings (see Session::run).
template <typename Body>
void with_session(const ConnectionSettings& settings, const std::string& prefix, const char* action,
                  Clock::time_point deadline, Body&& body) {
    while (!acquire_session(settings)->run(prefix, action, deadline, body)) {
        // Closed while this call waited for its turn: the pool holds a new one now.
    }
}

}  // namespace norvane::live
