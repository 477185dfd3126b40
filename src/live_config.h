// The configuration as the threads that read records see it: a reload
// publishes a new one whole, and a reader takes it up at its next record,
// never a half-changed one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "config.h"

namespace fam {

class LiveConfig {
 public:
  explicit LiveConfig(Config first) : current_(std::make_shared<const Config>(std::move(first))) {}
  LiveConfig(const LiveConfig&) = delete;
  LiveConfig& operator=(const LiveConfig&) = delete;

  std::shared_ptr<const Config> current() const { return current_.load(std::memory_order_acquire); }

  void publish(Config next) {
    current_.store(std::make_shared<const Config>(std::move(next)), std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
  }

  // A reader's copy, brought up to date for the cost of one load while
  // nothing was published.
  class Held {
   public:
    explicit Held(const LiveConfig& live)
        : live_(live),
          generation_(live.generation_.load(std::memory_order_acquire)),
          config_(live.current()) {}
    const Config& get() {
      const std::uint64_t now = live_.generation_.load(std::memory_order_acquire);
      if (now != generation_) {
        generation_ = now;
        config_ = live_.current();
      }
      return *config_;
    }

   private:
    const LiveConfig& live_;
    std::uint64_t generation_;
    std::shared_ptr<const Config> config_;
  };

 private:
  std::atomic<std::shared_ptr<const Config>> current_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace fam
