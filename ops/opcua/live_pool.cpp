#include "live_pool.hpp"

#include <pthread.h>

#include <map>
#include <mutex>

namespace norvane::live {

namespace {

using Pool = std::map<std::string, std::shared_ptr<Session>>;

// Never destroyed: the sessions are closed at interpreter exit by the
// module's atexit hook, and a destructor running after the interpreter and
// the library's globals are gone would only risk a crash at exit.
std::mutex g_pool_mutex;
Pool* g_pool = new Pool;

void before_fork() { g_pool_mutex.lock(); }
void after_fork_in_parent() { g_pool_mutex.unlock(); }
void after_fork_in_child() {
    // The parent's clients share their sockets with the parent: closing them
    // here would end the parent's sessions. They are left alone (a small
    // one-time leak in the child) and the child starts afresh.
    g_pool = new Pool;
    g_pool_mutex.unlock();
}

const int g_fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

std::shared_ptr<Session> acquire_session(const ConnectionSettings& settings) {
    (void)g_fork_handlers;
    const std::string key = settings.key();
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    std::shared_ptr<Session>& slot = (*g_pool)[key];
    if (!slot) {
        slot = std::make_shared<Session>(settings);
    }
    return slot;
}

std::vector<std::shared_ptr<Session>> all_sessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    out.reserve(g_pool->size());
    for (const auto& entry : *g_pool) {
        out.push_back(entry.second);
    }
    return out;
}

std::vector<SessionStats> session_stats() {
    std::vector<SessionStats> out;
    for (const auto& session : all_sessions()) {
        out.push_back(session->stats());
    }
    return out;
}

std::size_t close_all_sessions() {
    std::size_t closed = 0;
    for (const auto& session : all_sessions()) {
        // Waits for the call running on it (its deadline bounds the wait).
        // Until the session has left the pool, calls that start find it and
        // wait too; they see it closed and take the new one.
        session->close();
        std::lock_guard<std::mutex> lock(g_pool_mutex);
        auto found = g_pool->find(session->settings().key());
        if (found != g_pool->end() && found->second == session) {
            g_pool->erase(found);
        }
        ++closed;
    }
    return closed;
}

}  // namespace norvane::live
