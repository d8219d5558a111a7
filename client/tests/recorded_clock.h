#pragma once
// A client clock that only the client's own waits move: each wait is recorded and moves it on at once.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "client/client.h"

namespace kelvara {

inline constexpr int64_t kStart = 1800000000000;

class RecordedClock {
 public:
  // The configuration's waits go here; with `readClock`, its clock reads this one too.
  void Attach(ClientConfig& config, bool readClock = true) {
    if (readClock) config.clock = [this] { return now.load(); };
    config.sleep = [this](int32_t ms, const std::atomic<bool>*) {
      const std::lock_guard lock(mutex_);
      waits_.push_back(ms);
      now += ms;
      return true;
    };
  }

  std::vector<int32_t> TakeWaits() {
    const std::lock_guard lock(mutex_);
    return std::exchange(waits_, {});
  }

  std::atomic<int64_t> now{kStart};

 private:
  std::mutex mutex_;
  std::vector<int32_t> waits_;
};

}  // namespace kelvara
