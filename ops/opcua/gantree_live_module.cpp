// _gantree_live: session-keeping OPC UA ops for continuous acquisition.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "live_ops.hpp"
#include "live_pool.hpp"
#include "register_ops.hpp"

namespace py = pybind11;

namespace {

// Statistics are gathered with the GIL released; the dicts are then built with it held again,
// since Python objects may only be made under the GIL.
py::list sessions() {
    std::vector<norvane::live::SessionStats> stats;
    {
        py::gil_scoped_release release;
        stats = norvane::live::session_stats();
    }
    py::list out;
    for (const auto& s : stats) {
        py::dict d;
        d["endpoint"] = s.endpoint;
        d["securityMode"] = s.mode;
        d["securityPolicy"] = s.policy;
        // An absent username or error becomes None, not an empty string.
        d["username"] = s.username ? py::object(py::str(*s.username)) : py::object(py::none());
        d["state"] = s.state;
        d["reads"] = s.reads;
        d["reconnects"] = s.reconnects;
        d["resumes"] = s.resumes;
        d["failures"] = s.failures;
        d["lastError"] = s.last_error ? py::object(py::str(*s.last_error)) : py::object(py::none());
        d["retryInSeconds"] = s.retry_in_seconds;
        out.append(d);
    }
    return out;
}

// The GIL is released for the whole close, so other Python threads run while sessions end; this is
// also the atexit hook below.
std::size_t close_sessions() {
    py::gil_scoped_release release;
    return norvane::live::close_all_sessions();
}

}  // namespace

PYBIND11_MODULE(_gantree_live, m) {
    m.doc() = "C++ OPC UA ravelin ops that keep their sessions open, for continuous acquisition (requires open62541)";
    // The keys are camelCase for Python callers, mapped from the C++ fields in sessions().
    m.def("sessions", &sessions,
          "The pooled OPC UA sessions of this process, one dict each: endpoint, securityMode, securityPolicy, "
          "username, state, reads, reconnects (sessions made anew after a loss), resumes (the same session "
          "activated again on a new connection), failures, lastError, retryInSeconds.");
    m.def("close_sessions", &close_sessions,
          "Closes every pooled session, and so deletes every subscription; returns how many sessions there were.");
    m.def("subscriptions", &norvane::live::subscription_list,
          "The live subscriptions of this process, one dict each: endpoint, nodes (how many), samples (delivered "
          "so far), overflows, resubscribed, resumes, republished and gaps (counts so far).");
    // Sessions end with the interpreter, not after it: the library's clients
    // must say goodbye while the process can still do so.
    py::module_::import("atexit").attr("register")(py::cpp_function(&close_sessions));
    // Importing the module makes the five ops known by name through register_ops.
    norvane::register_ops({{"opcua_read", &norvane::live::opcua_read_op},
                           {"opcua_subscribe", &norvane::live::opcua_subscribe_op},
                           {"opcua_history_read", &norvane::live::opcua_history_read_op},
                           {"opcua_browse", &norvane::live::opcua_browse_op},
                           {"opcua_events", &norvane::live::opcua_events_op}});
}
