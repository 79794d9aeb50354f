// Reading the text of a Story picture (1080 × 1920) with every preparation
// pass, on one recogniser thread whose language data is already loaded, as
// a check meets it. Goal: median under 1.5 s on one core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string_view>

#include "ocr/recognizer.h"
#include "support/story_pictures.h"

namespace postwach {
namespace {

using testing::Backdrop;

// The labelled Story picture every case and the check benchmark read.
const testing::StoryPicture kLabelledStory{Backdrop::Photo,
                                           {{"WERBUNG", 130, 240, 140},
                                            {"Anzeige", 54, 820, 60},
                                            {"Sommer im Garten", 64, 200, 1500},
                                            {"#sommer #urlaub #werbung #strand", 50, 60, 1640}}};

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

void BM_StoryLabelled(benchmark::State& state) { readStory(state, kLabelledStory); }

void BM_StoryWithoutText(benchmark::State& state) { readStory(state, {Backdrop::Photo, {}}); }

BENCHMARK(BM_StoryLabelled)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StoryWithoutText)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace postwach

// "--write-story=FILE" writes the labelled picture as PNG and ends: the
// check benchmark (scripts/bench-check.sh, STORY_PNG) posts it.
int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-story=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kWrite)) {
    std::ofstream out(std::string(std::string_view(argv[1]).substr(kWrite.size())), std::ios::binary);
    out << postwach::testing::drawStoryPng(postwach::kLabelledStory);
    return out ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
