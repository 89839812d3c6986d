// Floors for the Python-facing calls: the least a C++ function called from
// Python must do to hand back what the op or binding hands back.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "average_floors.hpp"
#include "number_list_caster.hpp"

namespace py = pybind11;

namespace {

// The floats of a list of floats, read where they are, each checked as it is
// read: the least a function must do with a list it did not make.
struct list_floats {
    PyObject* const* items;
    std::size_t count;

    explicit list_floats(const py::list& list)
        : items(reinterpret_cast<PyListObject*>(list.ptr())->ob_item), count(static_cast<std::size_t>(py::len(list))) {}
    std::size_t size() const { return count; }
    double operator[](std::size_t i) const {
        PyObject* item = items[i];
        if (!PyFloat_CheckExact(item)) {
            throw std::invalid_argument("a floor takes a list of floats");
        }
        return PyFloat_AS_DOUBLE(item);
    }
};

// The result as one tuple of two new floats (the op makes one object
// holding two doubles).
py::tuple result(const floors::mean_se& r) { return py::make_tuple(r.mean, r.standard_error); }

}  // namespace

PYBIND11_MODULE(_bench_floor, m) {
    // Takes a chunk as the FIFO window call does and returns a list of n new
    // float objects, as it does; keeps nothing.
    m.def("new_float_list", [](const std::vector<double>& chunk, std::size_t n) {
        py::list out(n);
        for (std::size_t i = 0; i < n; ++i) {
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), PyFloat_FromDouble(chunk.empty() ? 0.0 : chunk[0]));
        }
        return out;
    });

    // _kestrum.average over a list of floats, one function per method.
    m.def("average_arithmetic", [](const py::list& x) { return result(floors::arithmetic(list_floats(x))); });
    m.def("average_weighted", [](const py::list& x, const py::list& w) {
        if (py::len(x) != py::len(w)) {
            throw std::invalid_argument("a floor takes as many weights as values");
        }
        return result(floors::weighted(list_floats(x), list_floats(w)));
    });
    m.def("average_harmonic", [](const py::list& x) { return result(floors::harmonic(list_floats(x))); });
    m.def("average_geometric", [](const py::list& x) { return result(floors::geometric(list_floats(x))); });
}
