// Throughput of fact extraction on captions of 200 bytes, 2 KiB and 64 KiB,
// with the marker near the start, near the end, or absent; German filler
// text with umlauts (the general path) and plain ASCII (the fast path).
#include <benchmark/benchmark.h>

#include <string>

#include "extract/engine.h"

namespace {

using postwach::extract::Engine;
using postwach::extract::Input;

enum Marker { kStart, kEnd, kAbsent };

std::string caption(std::size_t size, Marker marker, bool umlauts) {
  const std::string filler = umlauts ? "Schöne Grüße vom Frühstück am Märchensee, es war großartig. "
                                     : "Greetings from breakfast at the lake, it was wonderful. ";
  const std::string tag = "#Werbung";
  std::string text;
  if (marker == kStart) text = "Hallo " + tag + " ";
  while (text.size() + filler.size() < size) text += filler;
  if (marker == kEnd) text += tag;
  while (text.size() < size) text += ' ';
  return text;
}

void BM_Extract(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  auto marker = static_cast<Marker>(state.range(1));
  bool umlauts = state.range(2) != 0;
  Engine engine;
  Input input{.Platform = postwach::core::Platform::Instagram,
              .Jurisdiction = "DE",
              .Consideration = "bezahlt",
              .Caption = caption(size, marker, umlauts)};
  for (auto _ : state) {
    auto result = engine.Extract(postwach::core::Context::background(), input);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.Caption.size()));
  state.SetLabel(std::string(marker == kStart ? "start" : marker == kEnd ? "end" : "absent") +
                 (umlauts ? ", umlauts" : ", ascii"));
}

BENCHMARK(BM_Extract)
    ->ArgNames({"bytes", "marker", "umlauts"})
    ->ArgsProduct({{200, 2048, 65536}, {kStart, kEnd, kAbsent}, {1, 0}});

}  // namespace

BENCHMARK_MAIN();
