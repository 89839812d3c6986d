// _mqtt_link: the MQTT ops, publishing readings to a broker and consuming
// them, through pooled Eclipse Paho C asynchronous clients.
#include <pybind11/pybind11.h>

#include "mqtt_connection.hpp"
#include "mqtt_ops.hpp"
#include "register_ops.hpp"

namespace py = pybind11;

namespace {

py::list connections() {
    std::vector<norvane::mqtt::ConnectionStats> stats;
    {
        py::gil_scoped_release release;
        stats = norvane::mqtt::connection_stats();
    }
    py::list out;
    for (const auto& s : stats) {
        py::dict d;
        d["broker"] = s.broker;
        d["clientId"] = s.client_id;
        d["role"] = s.subscriber ? "subscribe" : "publish";
        d["connected"] = s.connected;
        d["published"] = s.published;
        d["received"] = s.received;
        d["reconnects"] = s.reconnects;
        d["dropped"] = s.dropped;
        d["lastError"] = s.last_error ? py::object(py::str(*s.last_error)) : py::object(py::none());
        out.append(d);
    }
    return out;
}

std::size_t close_connections() {
    py::gil_scoped_release release;
    return norvane::mqtt::close_all_connections();
}

}  // namespace

PYBIND11_MODULE(_mqtt_link, m) {
    m.doc() = "C++ MQTT ravelin ops: publish readings to a broker and consume them (requires Eclipse Paho C)";
    m.def("connections", &connections,
          "The pooled MQTT connections of this process, one dict each: broker, clientId, role, connected, "
          "published, received, reconnects, dropped, lastError.");
    m.def("close_connections", &close_connections,
          "Closes every pooled connection (messages in flight get a second to finish); returns how many there were.");
    // Connections end with the interpreter, not after it: the library's
    // clients must say goodbye while the process can still do so.
    py::module_::import("atexit").attr("register")(py::cpp_function(&close_connections));
    norvane::register_ops(
        {{"mqtt_publish", &norvane::mqtt::mqtt_publish_op}, {"mqtt_subscribe", &norvane::mqtt::mqtt_subscribe_op}});
}
