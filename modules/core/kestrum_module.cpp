// _kestrum: the signal algorithms of libkestrum, callable from Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

#include "average.hpp"
#include "average_kernel.hpp"
#include "fifo.hpp"
// Before any conversion of std::vector<double> in this module: the fast path
// for lists of floats, and number_list.
#include "number_list_caster.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_kestrum, m) {
    m.doc() = "Norvane algorithms (FIFO, average, vector sum)";

    // No py::arg: the parameter is positional-only and has no keyword name.
    m.def("vector_sum", &norvane::vector_sum, "Sum of a vector of doubles");

    m.def("fifo_window_buffer", &norvane::fifo_window_buffer, py::arg("new_samples"), py::arg("window_size"),
          py::arg("fifo_id") = "default", "Update FIFO window and return current buffer");

    // Registered before average() so that its signature names the result type.
    py::class_<norvane::AverageResult>(m, "AverageResult")
        .def_readonly("mean", &norvane::AverageResult::mean)
        .def_readonly("standard_error", &norvane::AverageResult::standard_error);

    // The numbers are read in place where they can be (number_list): a copy
    // of values and weights would cost more than the arithmetic, and blocks of
    // that size freed at the top of the heap go back to the system and fault
    // in again on the next call. average_over is norvane::average's own code.
    m.def(
        "average",
        [](const norvane::number_list& values, const std::string& method,
           const std::optional<norvane::number_list>& weights) {
            return values.visit([&](const auto& x) {
                if (!weights) {
                    return norvane::detail::average_over(x, method, static_cast<const std::vector<double>*>(nullptr));
                }
                return weights->visit([&](const auto& w) { return norvane::detail::average_over(x, method, &w); });
            });
        },
        py::arg("values"), py::arg("method") = "arithmetic", py::arg("weights") = py::none(),
        "Compute mean and standard error for a vector of values");

    m.def("reset_fifo", &norvane::reset_fifo, py::arg("fifo_id"), "Reset a single FIFO buffer");
    m.def("reset_all_fifos", &norvane::reset_all_fifos, "Reset all FIFO buffers");
}
