/*
 * Turns OPC UA data values into plain Reading structs that need no interpreter lock, and judges
 * whether a reading may be used. It also builds the payload's Python dicts and lists from those
 * readings. to_reading and status_reading can run off the lock, while reading_dict and float_list
 * need it. reading_dict shares one process-wide cache of interned status names.
 */
#include "live_readings.hpp"

#include <unordered_map>

#include "reading_keys.hpp"

namespace py = pybind11;

namespace norvane::live {

Reading status_reading(UA_StatusCode status) {
    Reading r;
    r.status = status;
    return r;
}

Reading to_reading(const UA_DataValue& dv) {
    Reading r;
    // A value without a status field counts as Good.
    r.status = dv.hasStatus ? dv.status : UA_STATUSCODE_GOOD;
    // Timestamps are 100 ns ticks, so subtracting the Unix epoch and dividing by 1e7 gives Unix
    // seconds: 15,000,000 ticks past the epoch become 1.5.
    constexpr double kTicksPerSecond = 1e7;
    if (dv.hasSourceTimestamp) {
        r.source_time = static_cast<double>(dv.sourceTimestamp - UA_DATETIME_UNIX_EPOCH) / kTicksPerSecond;
    }
    if (dv.hasServerTimestamp) {
        r.server_time = static_cast<double>(dv.serverTimestamp - UA_DATETIME_UNIX_EPOCH) / kTicksPerSecond;
    }
    // Arrays, empty variants and missing values leave has_number false, but the reading still
    // carries its status and timestamps.
    if (!dv.hasValue || !UA_Variant_isScalar(&dv.value) || dv.value.data == nullptr) {
        return r;
    }
    const void* p = dv.value.data;
    const UA_DataType* t = dv.value.type;
    r.has_number = true;
    if (t == &UA_TYPES[UA_TYPES_DOUBLE]) {
        r.value = *static_cast<const UA_Double*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_FLOAT]) {
        r.value = static_cast<double>(*static_cast<const UA_Float*>(p));
    } else if (t == &UA_TYPES[UA_TYPES_BOOLEAN]) {
        r.value = *static_cast<const UA_Boolean*>(p) ? 1.0 : 0.0;
    } else if (t == &UA_TYPES[UA_TYPES_SBYTE]) {
        r.value = *static_cast<const UA_SByte*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_BYTE]) {
        r.value = *static_cast<const UA_Byte*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_INT16]) {
        r.value = *static_cast<const UA_Int16*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_UINT16]) {
        r.value = *static_cast<const UA_UInt16*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_INT32]) {
        r.value = *static_cast<const UA_Int32*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_UINT32]) {
        r.value = *static_cast<const UA_UInt32*>(p);
    } else if (t == &UA_TYPES[UA_TYPES_INT64]) {
        // 64-bit integers beyond 2^53 lose precision once held in the double.
        r.value = static_cast<double>(*static_cast<const UA_Int64*>(p));
    } else if (t == &UA_TYPES[UA_TYPES_UINT64]) {
        r.value = static_cast<double>(*static_cast<const UA_UInt64*>(p));
    } else {
        // Strings, structures and every type not listed above give no number.
        r.has_number = false;
    }
    return r;
}

bool usable(const Reading& reading, bool accept_uncertain) {
    if (!reading.has_number) {
        return false;
    }
    // The two top bits hold the severity, so 0x40000000 shifts to 1 and 0x80000000 shifts to 2.
    const std::uint32_t severity = reading.status >> 30;  // 0 Good, 1 Uncertain, 2/3 Bad
    return severity == 0 || (severity == 1 && accept_uncertain);
}

namespace {

// The status names of the readings, made once like their keys. Called with
// the interpreter lock held, which also guards the map; kept for the
// process's life.
struct StatusNames {
    // Interned name objects keyed by code; the map holds one reference to each and never releases
    // it.
    std::unordered_map<std::uint32_t, PyObject*> names;

    PyObject* name_of(std::uint32_t code) {
        auto found = names.find(code);
        if (found != names.end()) {
            return found->second;
        }
        // A failed interning raises the pending Python error and leaves the map unchanged.
        PyObject* name = PyUnicode_InternFromString(UA_StatusCode_name(code));
        if (name == nullptr) {
            throw py::error_already_set();
        }
        names.emplace(code, name);
        return name;
    }
};

StatusNames& status_names() {
    // Allocated once and never deleted, so no destructor runs on these Python objects at process
    // exit.
    static StatusNames* made = new StatusNames;
    return *made;
}

void set(py::dict& d, PyObject* key, py::object value) {
    // PyDict_SetItem adds its own references, so key and value stay owned by their callers.
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace

// A missing number or timestamp becomes None. The status name is looked up after masking the low
// 16 info bits, so 0x00000480 gets the same name as plain Good, 0x00000000.
py::dict reading_dict(const Reading& reading, const std::string* node) {
    const ReadingKeys& k = reading_keys();
    py::dict d;
    if (node != nullptr) {
        set(d, k.node, py::str(*node));
    }
    set(d, k.value, reading.has_number ? py::object(py::float_(reading.value)) : py::object(py::none()));
    set(d, k.status, py::int_(reading.status));
    // The name of the code without its info bits (Overflow and the like).
    set(d, k.status_name, py::reinterpret_borrow<py::object>(status_names().name_of(reading.status & 0xffff0000u)));
    set(d, k.source, reading.source_time ? py::object(py::float_(*reading.source_time)) : py::object(py::none()));
    set(d, k.server, reading.server_time ? py::object(py::float_(*reading.server_time)) : py::object(py::none()));
    return d;
}

py::list float_list(const std::vector<double>& values) {
    // The list is sized up front and each slot is filled in order.
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = py::float_(values[i]);
    }
    return out;
}

}  // namespace norvane::live
