// Faster conversions of Python number lists: to std::vector<double>, and to
// norvane::number_list, which reads them in place (below).
//
// pybind11's standard list caster converts element by element through the
// generic double caster (a sequence protocol call, a reference count and a
// type test per item, about 23 ns each). The common input, an exact list or
// tuple of exact floats, is read here directly from the object's item array.
// Everything else (subclasses, ints, bools, objects with __float__ or
// __index__, generators, sets, dict views, bad items) goes to the standard
// caster unchanged, so accepted inputs, errors, TypeError texts and the
// generated signatures stay the standard ones.
//
// Include this header in every translation unit of a module that converts
// std::vector<double>, before the first conversion: the specialisation must
// be the one seen by the whole module, or two translation units would
// instantiate different casters for one type.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace norvane {
class number_list;
}  // namespace norvane

namespace pybind11 {
namespace detail {

template <>
struct type_caster<std::vector<double>> : list_caster<std::vector<double>, double> {
    bool load(handle src, bool convert) {
        if (load_exact_floats(src)) {
            return true;
        }
        return list_caster<std::vector<double>, double>::load(src, convert);
    }

  private:
    // True when src is an exact list or tuple of exact floats, read into
    // value. Reading an exact float runs no Python code, so the container
    // cannot change while it is read (the caller holds the interpreter lock).
    // False (value left for the standard caster to clear) on the first item
    // that is anything else.
    bool load_exact_floats(handle src) {
        PyObject* obj = src.ptr();
        PyObject** items;
        Py_ssize_t n;
        if (obj == nullptr) {
            return false;
        }
        if (PyList_CheckExact(obj)) {
            items = reinterpret_cast<PyListObject*>(obj)->ob_item;
            n = PyList_GET_SIZE(obj);
        } else if (PyTuple_CheckExact(obj)) {
            items = reinterpret_cast<PyTupleObject*>(obj)->ob_item;
            n = PyTuple_GET_SIZE(obj);
        } else {
            return false;
        }
        value.clear();
        value.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = items[i];
            if (!PyFloat_CheckExact(item)) {
                return false;
            }
            value.push_back(PyFloat_AS_DOUBLE(item));
        }
        return true;
    }
};

template <>
struct type_caster<norvane::number_list>;

}  // namespace detail
}  // namespace pybind11

namespace norvane {

// The float objects of an exact list or tuple, read in place.
struct float_items {
    PyObject* const* items;
    std::size_t count;

    std::size_t size() const { return count; }
    double operator[](std::size_t i) const { return PyFloat_AS_DOUBLE(items[i]); }
};

// An argument that is a list of numbers, as a function reads it without a
// copy: the float objects of an exact list or tuple of exact floats in place
// (borrowed from the call's arguments, which outlive the call), else the
// standard conversion's vector. Its signature and errors are those of
// std::vector<double>.
//
// A borrowed list stays valid only while no Python code runs: a later
// argument's conversion may call __float__, __index__ or a generator, which
// could change the list. So every conversion that may run Python code first
// copies the lists borrowed so far (g_borrowed_lists), and the function then
// sees the numbers as they were when their argument was read, as with a copy.
// Tuples cannot change and are never copied.
class number_list {
  public:
    number_list() = default;
    number_list(number_list&& other) noexcept
        : items_(other.items_), size_(other.size_), converted_(std::move(other.converted_)) {
        if (other.registered_) {
            other.unregister();
            enlist();
        }
    }
    number_list& operator=(number_list&&) = delete;
    number_list(const number_list&) = delete;
    ~number_list() { unregister(); }

    // f(values) with values either float_items or const std::vector<double>&.
    template <class F>
    decltype(auto) visit(F&& f) const {
        if (items_ != nullptr) {
            return f(float_items{items_, size_});
        }
        return f(converted_);
    }

    // Copies every borrowed list into its own vector; see above.
    static void copy_borrowed_lists() {
        while (g_borrowed_lists != nullptr) {
            number_list* list = g_borrowed_lists;
            list->converted_.assign(list->size_, 0.0);
            for (std::size_t i = 0; i < list->size_; ++i) {
                list->converted_[i] = PyFloat_AS_DOUBLE(list->items_[i]);
            }
            list->items_ = nullptr;
            list->unregister();
        }
    }

  private:
    friend struct pybind11::detail::type_caster<number_list>;

    void enlist() {
        next_ = g_borrowed_lists;
        g_borrowed_lists = this;
        registered_ = true;
    }

    void unregister() {
        if (!registered_) {
            return;
        }
        for (number_list** link = &g_borrowed_lists; *link != nullptr; link = &(*link)->next_) {
            if (*link == this) {
                *link = next_;
                break;
            }
        }
        registered_ = false;
        next_ = nullptr;
    }

    PyObject* const* items_ = nullptr;  // null: the numbers are in converted_
    std::size_t size_ = 0;
    std::vector<double> converted_;
    number_list* next_ = nullptr;
    bool registered_ = false;

    // Borrowed lists not yet copied; touched only with the interpreter lock held.
    static inline number_list* g_borrowed_lists = nullptr;
};

}  // namespace norvane

namespace pybind11 {
namespace detail {

template <>
struct type_caster<norvane::number_list> {
    PYBIND11_TYPE_CASTER(norvane::number_list, make_caster<std::vector<double>>::name);

    bool load(handle src, bool convert) {
        PyObject* obj = src.ptr();
        if (obj != nullptr && (PyList_CheckExact(obj) || PyTuple_CheckExact(obj))) {
            const bool is_list = PyList_CheckExact(obj);
            PyObject** items = is_list ? reinterpret_cast<PyListObject*>(obj)->ob_item
                                       : reinterpret_cast<PyTupleObject*>(obj)->ob_item;
            const Py_ssize_t n = Py_SIZE(obj);
            Py_ssize_t i = 0;
            while (i < n && PyFloat_CheckExact(items[i])) {
                ++i;
            }
            if (i == n) {
                value.items_ = n > 0 ? items : nullptr;
                value.size_ = static_cast<std::size_t>(n);
                if (is_list && n > 0) {
                    value.enlist();
                }
                return true;
            }
        }
        norvane::number_list::copy_borrowed_lists();
        make_caster<std::vector<double>> standard;
        if (!standard.load(src, convert)) {
            return false;
        }
        value.converted_ = cast_op<std::vector<double>&&>(std::move(standard));
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
