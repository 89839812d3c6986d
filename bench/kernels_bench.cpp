// norvane::average against its floors (bench/average_floors.hpp: the same
// arithmetic without the choice of method by name), and the FIFO window store
// against a plain copy of a window. Before any timing, main() checks that
// every floor gives the op's result bit for bit, so that a floor cannot drift
// from what the op computes.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "average.hpp"
#include "average_floors.hpp"
#include "fifo.hpp"

namespace {

std::vector<double> random_values(std::size_t n, double low = 6.0, double high = 8.0) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> dist(low, high);
    std::vector<double> values(n);
    for (double& v : values) {
        v = dist(rng);
    }
    return values;
}

std::vector<double> random_weights(std::size_t n) { return random_values(n, 0.5, 1.5); }

// The floor of one method, on the same inputs as the op.
floors::mean_se floor_of(const std::string& method, const std::vector<double>& values,
                         const std::vector<double>& weights) {
    if (method == "weighted") {
        return floors::weighted(values, weights);
    }
    if (method == "harmonic") {
        return floors::harmonic(values);
    }
    if (method == "geometric") {
        return floors::geometric(values);
    }
    return floors::arithmetic(values);
}

const char* const kMethods[] = {"arithmetic", "weighted", "harmonic", "geometric"};

void average(benchmark::State& state, const char* method) {
    const auto values = random_values(static_cast<std::size_t>(state.range(0)));
    const auto weights = random_weights(values.size());
    const std::string name = method;
    const std::vector<double>* w = name == "weighted" ? &weights : nullptr;
    for (auto _ : state) {
        auto result = norvane::average(values, name, w);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each floor is called directly: choosing it by name is the part of the op
// it leaves out.
template <floors::mean_se (*Floor)(const std::vector<double>&)>
void average_floor(benchmark::State& state) {
    const auto values = random_values(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto result = Floor(values);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void weighted_floor(benchmark::State& state) {
    const auto values = random_values(static_cast<std::size_t>(state.range(0)));
    const auto weights = random_weights(values.size());
    for (auto _ : state) {
        auto result = floors::weighted(values, weights);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Bit for bit: the floors must do the op's operations in the op's order.
bool floors_match_ops() {
    bool ok = true;
    for (long n = 1000; n <= 10000000; n *= 10) {
        const auto values = random_values(static_cast<std::size_t>(n));
        const auto weights = random_weights(values.size());
        for (const char* method : kMethods) {
            const std::string name = method;
            const norvane::AverageResult op = norvane::average(values, name, &weights);
            const floors::mean_se floor = floor_of(name, values, weights);
            if (std::memcmp(&op.mean, &floor.mean, sizeof(double)) != 0 ||
                std::memcmp(&op.standard_error, &floor.standard_error, sizeof(double)) != 0) {
                std::fprintf(stderr, "floor differs from norvane::average (%s, n=%ld): %.17g %.17g vs %.17g %.17g\n",
                             method, n, floor.mean, floor.standard_error, op.mean, op.standard_error);
                ok = false;
            }
        }
    }
    return ok;
}

// A steady stream: chunk samples in, window size kept. Floor: copying a
// window of the same length into a new vector (what the call returns).
void fifo_window(benchmark::State& state) {
    const auto window = static_cast<std::size_t>(state.range(0));
    const auto chunk = random_values(static_cast<std::size_t>(state.range(1)));
    const std::string id = "bench-" + std::to_string(window) + "-" + std::to_string(chunk.size());
    norvane::reset_fifo(id);
    for (std::size_t filled = 0; filled < window; filled += chunk.size()) {
        norvane::fifo_window_buffer(chunk, window, id);
    }
    for (auto _ : state) {
        auto out = norvane::fifo_window_buffer(chunk, window, id);
        benchmark::DoNotOptimize(out.data());
    }
    norvane::reset_fifo(id);
}

void window_copy(benchmark::State& state) {
    const auto buffer = random_values(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<double> out(buffer.begin(), buffer.end());
        benchmark::DoNotOptimize(out.data());
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    for (long n = 1000; n <= 10000000; n *= 10) {
        b->Arg(n);
    }
}

void fifo_sizes(benchmark::internal::Benchmark* b) {
    for (long window : {1000L, 100000L}) {
        for (long chunk : {1L, 100L}) {
            b->Args({window, chunk});
        }
    }
}

}  // namespace

BENCHMARK_CAPTURE(average, arithmetic, "arithmetic")->Apply(sizes);
BENCHMARK_CAPTURE(average, weighted, "weighted")->Apply(sizes);
BENCHMARK_CAPTURE(average, harmonic, "harmonic")->Apply(sizes);
BENCHMARK_CAPTURE(average, geometric, "geometric")->Apply(sizes);
BENCHMARK(average_floor<floors::arithmetic<std::vector<double>>>)->Name("average_floor/arithmetic")->Apply(sizes);
BENCHMARK(weighted_floor)->Name("average_floor/weighted")->Apply(sizes);
BENCHMARK(average_floor<floors::harmonic<std::vector<double>>>)->Name("average_floor/harmonic")->Apply(sizes);
BENCHMARK(average_floor<floors::geometric<std::vector<double>>>)->Name("average_floor/geometric")->Apply(sizes);
BENCHMARK(fifo_window)->Apply(fifo_sizes);
BENCHMARK(window_copy)->Arg(1000)->Arg(100000);

int main(int argc, char** argv) {
    if (!floors_match_ops()) {
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
