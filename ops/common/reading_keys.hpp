// The keys of a reading's dict ("node", "value", "status", "statusName",
// "sourceTimestamp", "serverTimestamp"), made once: a call that reads or
// writes a thousand readings would otherwise make and hash the same key
// strings a thousand times, which costs more than the network.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace norvane {

struct ReadingKeys {
    PyObject* node = PyUnicode_InternFromString("node");
    PyObject* value = PyUnicode_InternFromString("value");
    PyObject* status = PyUnicode_InternFromString("status");
    PyObject* status_name = PyUnicode_InternFromString("statusName");
    PyObject* source = PyUnicode_InternFromString("sourceTimestamp");
    PyObject* server = PyUnicode_InternFromString("serverTimestamp");
};

// Made on first use, with the interpreter lock held; kept for the process's
// life (never released: no destructor may run after the interpreter has gone).
inline const ReadingKeys& reading_keys() {
    static const ReadingKeys* made = new ReadingKeys;
    return *made;
}

// The value under key in a dict, or nullptr; a comparison that raises while
// the dict looks raises here.
inline PyObject* dict_value(pybind11::handle d, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key);
    if (v == nullptr && PyErr_Occurred() != nullptr) {
        throw pybind11::error_already_set();
    }
    return v;
}

}  // namespace norvane
