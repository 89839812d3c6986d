/*
 * Runs the shared averaging kernel over vectors and sums a vector from left to right.
 */
#include "average.hpp"

#include "average_kernel.hpp"

namespace norvane {

AverageResult average(const std::vector<double>& values, const std::string& method,
                      const std::vector<double>* weights) {
    return detail::average_over(values, method, weights);
}

double vector_sum(const std::vector<double>& values) {
    double sum = 0.0;
    for (double x : values) {
        sum += x;
    }
    return sum;
}

}  // namespace norvane
