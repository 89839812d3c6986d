// Floors for norvane::average: the least code that computes the same mean and
// standard error, written apart from the op so that the benchmark can check
// it against the op's results (bit for bit) before timing it. Each one does
// the op's operations in the op's order, since a different order of the
// sums gives different bits: one dependent add per element and sum, the
// weights' total before the products, a division per nonzero value for the
// harmonic mean, a test and a logarithm per value and one exp for the
// geometric mean; then the squared deviations about the mean, divided twice
// by n. What they leave out is the op's choice of method by name.
//
// Values and Weights: size() and operator[](std::size_t) giving a double.
#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace floors {

struct mean_se {
    double mean;
    double standard_error;
};

template <class Values>
mean_se with_standard_error(const Values& x, double mean) {
    const std::size_t count = x.size();
    const double n = static_cast<double>(count);
    double squares = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double d = x[i] - mean;
        squares += d * d;
    }
    return {mean, std::sqrt(squares / n / n)};
}

template <class Values>
mean_se arithmetic(const Values& x) {
    double sum = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sum += x[i];
    }
    return with_standard_error(x, sum / static_cast<double>(x.size()));
}

template <class Values, class Weights>
mean_se weighted(const Values& x, const Weights& w) {
    double total = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        total += w[i];
    }
    double mean = 0.0;
    if (total != 0.0) {
        double products = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            products += x[i] * w[i];
        }
        mean = products / total;
    }
    return with_standard_error(x, mean);
}

template <class Values>
mean_se harmonic(const Values& x) {
    double reciprocals = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        if (v != 0.0) {
            reciprocals += 1.0 / v;
        }
    }
    return with_standard_error(x, reciprocals == 0.0 ? 0.0 : static_cast<double>(x.size()) / reciprocals);
}

template <class Values>
mean_se geometric(const Values& x) {
    double logs = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        if (v <= 0.0) {
            throw std::invalid_argument("not positive");
        }
        logs += std::log(v);
    }
    return with_standard_error(x, std::exp(logs / static_cast<double>(x.size())));
}

}  // namespace floors
