// The arithmetic of norvane::average over any indexed run of doubles.
//
// norvane::average runs it over vectors; the Python binding runs it straight
// over the float objects of a list, so that a call copies no values. Both
// instantiations do the same operations in the same order and so give the
// same results bit for bit.
#pragma once

#include <cctype>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "average.hpp"

namespace norvane {
namespace detail {

// Values and Weights: size() and operator[](std::size_t) giving a double.
// weights may be null.
template <class Values, class Weights>
AverageResult average_over(const Values& values, const std::string& method, const Weights* weights) {
    const std::size_t count = values.size();
    if (count == 0) {
        return {0.0, 0.0};
    }
    std::string name = method;
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const double n = static_cast<double>(count);

    double mean;
    if (name == "weighted" && weights != nullptr && weights->size() == count) {
        double total = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            total += (*weights)[i];
        }
        if (total == 0.0) {
            mean = 0.0;
        } else {
            double products = 0.0;
            for (std::size_t i = 0; i < count; ++i) {
                products += values[i] * (*weights)[i];
            }
            mean = products / total;
        }
    } else if (name == "harmonic") {
        double reciprocals = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            const double x = values[i];
            if (x != 0.0) {
                reciprocals += 1.0 / x;
            }
        }
        mean = reciprocals == 0.0 ? 0.0 : n / reciprocals;
    } else if (name == "geometric") {
        double logs = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            const double x = values[i];
            if (x <= 0.0) {
                throw std::invalid_argument("geometric mean is only defined for positive values");
            }
            logs += std::log(x);
        }
        mean = std::exp(logs / n);
    } else {
        double sum = 0.0;
        for (std::size_t i = 0; i < count; ++i) {
            sum += values[i];
        }
        mean = sum / n;
    }

    double squares = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double d = values[i] - mean;
        squares += d * d;
    }
    return {mean, std::sqrt(squares / n / n)};
}

}  // namespace detail
}  // namespace norvane
