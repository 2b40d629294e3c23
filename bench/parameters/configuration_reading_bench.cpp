// Reading of a configuration with many keys: every key must cost about the same however many came
// before it. The keys name no parameter, so the read ends in the usual rejection of unused names,
// which lists all of them; the figure is the whole read, rejection included.
#include <sstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "parameters/command_line_parameters.h"

namespace {

std::string manyKeyYaml(int keys) {
  std::string text;
  for (int i = 0; i < keys; ++i)
    text += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  return text;
}

std::string manyKeyJson(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) {
    text += (i ? ", \"key" : "\"key") + std::to_string(i) + "\": \"" + std::to_string(i) + "\"";
  }
  return text + "}";
}

template <class Read>
void readRejected(benchmark::State& state, const std::string& text, Read read) {
  CommandLineParameters run(0, nullptr, false);
  for (auto _ : state) {
    std::istringstream stream(text);
    try {
      read(run, stream);
      state.SkipWithError("unknown keys were accepted");
    } catch (const std::runtime_error&) {
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ManyKeyYaml(benchmark::State& state) {
  readRejected(state, manyKeyYaml(static_cast<int>(state.range(0))),
               [](CommandLineParameters& run, std::istream& stream) { run.applyYaml(stream); });
}
BENCHMARK(BM_ManyKeyYaml)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ManyKeyJson(benchmark::State& state) {
  readRejected(state, manyKeyJson(static_cast<int>(state.range(0))),
               [](CommandLineParameters& run, std::istream& stream) { run.applyJson(stream); });
}
BENCHMARK(BM_ManyKeyJson)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
