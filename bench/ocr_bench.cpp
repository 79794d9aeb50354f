// Reading the text of a Story picture (1080 × 1920) with every preparation
// pass, on one recogniser thread whose language data is already loaded, as
// a check meets it. Goal: median under 1.5 s on one core.
#include <benchmark/benchmark.h>

#include <chrono>

#include "ocr/recognizer.h"
#include "support/story_pictures.h"

namespace postwach {
namespace {

using testing::Backdrop;

void readStory(benchmark::State& state, const testing::StoryPicture& picture) {
  const std::string png = testing::drawStoryPng(picture);
  ocr::Recognizer recognizer(1);
  if (auto ready = recognizer.ready(); !ready) {
    state.SkipWithError(ready.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto words = recognizer.Read(core::Context::background(), png, std::chrono::minutes(1));
    if (!words) state.SkipWithError(words.error().message().c_str());
    benchmark::DoNotOptimize(words);
  }
}

void BM_StoryLabelled(benchmark::State& state) {
  readStory(state, {Backdrop::Photo,
                    {{"WERBUNG", 130, 240, 140},
                     {"Anzeige", 54, 820, 60},
                     {"Sommer im Garten", 64, 200, 1500},
                     {"#sommer #urlaub #werbung #strand", 50, 60, 1640}}});
}

void BM_StoryWithoutText(benchmark::State& state) { readStory(state, {Backdrop::Photo, {}}); }

BENCHMARK(BM_StoryLabelled)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StoryWithoutText)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace postwach

BENCHMARK_MAIN();
