#include "ocr/recognizer.h"

#include <pthread.h>
#include <signal.h>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "ocr/prepare.h"

namespace postwach::ocr {
namespace {

using Clock = std::chrono::steady_clock;
using Words = std::vector<extract::PictureWord>;

// One recogniser: German and English, text anywhere on the picture in no
// particular order (sparse text), both polarities prepared by us.
class Engine {
 public:
  core::Status load() {
    api_.SetVariable("debug_file", "/dev/null");
    if (api_.Init(nullptr, "deu+eng", tesseract::OEM_LSTM_ONLY) != 0) {
      return core::fail("Texterkennung: Sprachdaten deu+eng nicht geladen (tesseract-ocr-deu, "
                        "tesseract-ocr-eng)",
                        core::ErrorKind::Unavailable);
    }
    api_.SetVariable("debug_file", "/dev/null");
    api_.SetVariable("tessedit_do_invert", "0");
    api_.SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    return {};
  }

  // The words of one pass, in picture pixels. Stops at the deadline or
  // when stop becomes true.
  core::Status read(const Pass& pass, Clock::time_point deadline, const std::atomic<bool>& stop,
                    Words& out) {
    struct Watch {
      Clock::time_point deadline;
      const std::atomic<bool>* stop;
    } watch{deadline, &stop};
    tesseract::ETEXT_DESC monitor;
    monitor.cancel_this = &watch;
    monitor.cancel = [](void* data, int) {
      auto* w = static_cast<Watch*>(data);
      return w->stop->load() || Clock::now() >= w->deadline;
    };
    api_.SetImage(pass.pix.get());
    api_.SetSourceResolution(96);
    const int failed = api_.Recognize(&monitor);
    if (stop.load() || Clock::now() >= deadline) {
      api_.Clear();
      return core::fail("Texterkennung abgebrochen", core::ErrorKind::Deadline);
    }
    if (failed != 0) {
      api_.Clear();
      return core::fail("Texterkennung fehlgeschlagen");
    }
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (it && !it->Empty(tesseract::RIL_WORD)) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
        int left = 0, top = 0, right = 0, bottom = 0;
        if (!text || !it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
        auto back = [&](int v) { return static_cast<int>(v / pass.scale + 0.5); };
        out.push_back({.text = text.get(),
                       .confidence = static_cast<int>(it->Confidence(tesseract::RIL_WORD) + 0.5f),
                       .box = {.x = back(left), .y = back(top), .width = back(right - left),
                               .height = back(bottom - top)}});
      } while (it->Next(tesseract::RIL_WORD));
    }
    api_.Clear();
    return {};
  }

 private:
  tesseract::TessBaseAPI api_;
};

int area(const extract::PictureBox& b) { return b.width * b.height; }

int overlapArea(const extract::PictureBox& a, const extract::PictureBox& b) {
  int w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  int h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// How much a reading says: its confidence times its letters and digits, so
// that a whole word read fairly surely wins over a sure fragment of it
// ("Som" of "Sommer") from another pass.
int weight(const extract::PictureWord& w) {
  int letters = 0;
  for (char c : w.text) letters += std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80) != 0;
  return w.confidence * letters;
}

// The passes read the same text several times: where two readings cover
// mostly the same place, the weightier one stays.
Words merged(Words all) {
  std::ranges::stable_sort(all, [](const auto& a, const auto& b) { return weight(a) > weight(b); });
  Words kept;
  for (extract::PictureWord& w : all) {
    bool covered = std::ranges::any_of(kept, [&](const extract::PictureWord& k) {
      return overlapArea(k.box, w.box) * 2 > std::min(area(k.box), area(w.box));
    });
    if (!covered) kept.push_back(std::move(w));
  }
  return kept;
}

core::Result<Words> readPicture(Engine& engine, std::string_view bytes, Clock::time_point deadline,
                                const std::atomic<bool>& stop) {
  auto picture = decodePicture(bytes, kMaxPictureBytes);
  if (!picture) return std::unexpected(std::move(picture.error()));
  std::vector<Pass> passes = preparePasses(picture->get());
  if (passes.empty()) return core::fail("Bild konnte nicht aufbereitet werden");
  Words all;
  for (const Pass& pass : passes) {
    if (auto ok = engine.read(pass, deadline, stop, all); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return merged(std::move(all));
}

// What a caller waits for; the pool's thread fills it in.
struct Reading {
  std::string bytes;
  Clock::time_point deadline;
  std::atomic<bool> abandoned = false;
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<core::Result<Words>> result;
};

}  // namespace

struct Recognizer::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Reading>> queue;
  bool stopping = false;
  // The first thread's loading, for ready().
  std::condition_variable loadedOne;
  std::optional<core::Status> firstLoad;
  std::vector<std::jthread> threads;
  std::size_t maxQueued = 0;

  void work() {
    Engine engine;
    core::Status loaded = engine.load();
    {
      std::lock_guard lock(mutex);
      if (!firstLoad) firstLoad = loaded;
    }
    loadedOne.notify_all();
    while (true) {
      std::shared_ptr<Reading> reading;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        reading = std::move(queue.front());
        queue.pop_front();
      }
      core::Result<Words> result =
          !loaded ? core::Result<Words>(std::unexpected(loaded.error()))
          : reading->abandoned || Clock::now() >= reading->deadline
              ? core::Result<Words>(core::fail("Texterkennung abgebrochen", core::ErrorKind::Deadline))
              : readPicture(engine, reading->bytes, reading->deadline, reading->abandoned);
      {
        std::lock_guard lock(reading->mutex);
        reading->result = std::move(result);
      }
      reading->finished.notify_all();
    }
  }
};

Recognizer::Recognizer(int threads) : shared_(std::make_shared<Shared>()) {
  const int count = std::max(1, threads);
  // Enough waiting readings to keep every thread busy for a few seconds;
  // more would only wait out their time limit in the queue.
  shared_->maxQueued = static_cast<std::size_t>(count) * 4;
  for (int i = 0; i < count; ++i) {
    shared_->threads.emplace_back([shared = shared_.get()] {
      // The process's stop signals go to the thread that waits for them;
      // one delivered here would end the process without a drain.
      sigset_t stopSignals;
      sigemptyset(&stopSignals);
      sigaddset(&stopSignals, SIGTERM);
      sigaddset(&stopSignals, SIGINT);
      pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
      shared->work();
    });
  }
}

Recognizer::~Recognizer() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    for (auto& reading : shared_->queue) reading->abandoned = true;
  }
  shared_->wake.notify_all();
  shared_->threads.clear();  // joins
}

core::Status Recognizer::ready() const {
  std::unique_lock lock(shared_->mutex);
  shared_->loadedOne.wait(lock, [&] { return shared_->firstLoad.has_value(); });
  return *shared_->firstLoad;
}

core::Result<Words> Recognizer::Read(const core::Context& ctx, std::string_view imageBytes,
                                     std::chrono::milliseconds limit) const {
  auto reading = std::make_shared<Reading>();
  reading->bytes = std::string(imageBytes);  // the request may end before the reading
  reading->deadline = Clock::now() + limit;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->queue.size() >= shared_->maxQueued) {
      return core::fail("Texterkennung ausgelastet", core::ErrorKind::Unavailable);
    }
    shared_->queue.push_back(reading);
  }
  shared_->wake.notify_one();
  auto timedOut = [&limit] {
    return core::fail("Texterkennung nach " + std::to_string(limit.count()) + " ms abgebrochen",
                      core::ErrorKind::Deadline);
  };
  std::unique_lock lock(reading->mutex);
  while (!reading->result) {
    const Clock::time_point now = Clock::now();
    if (ctx.stopped() || now >= reading->deadline) {
      reading->abandoned = true;
      if (ctx.stopped() && now < reading->deadline) {
        return core::fail("Texterkennung abgebrochen", core::ErrorKind::Canceled);
      }
      return timedOut();
    }
    // The client's going away is seen within a tenth of a second.
    reading->finished.wait_until(lock, std::min(reading->deadline, now + std::chrono::milliseconds(100)));
  }
  // The pool's thread may have seen the deadline first.
  if (!*reading->result && reading->result->error().kind() == core::ErrorKind::Deadline) {
    return timedOut();
  }
  return std::move(*reading->result);
}

core::Result<Words> readOnce(std::string_view imageBytes) {
  Engine engine;
  if (auto loaded = engine.load(); !loaded) return std::unexpected(std::move(loaded.error()));
  const std::atomic<bool> never = false;
  return readPicture(engine, imageBytes, Clock::time_point::max(), never);
}

}  // namespace postwach::ocr
