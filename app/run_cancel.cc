/*
 * Keeps the cancel, the completed install and the started work as bits of one word. Writers change
 * it under the mutex, so take() and start() cannot interleave, while the queries read the atomic
 * without locking. Wakers run inside that same lock.
 */
#include "app/run_cancel.h"

#include <utility>

namespace {

constexpr int kCancelledCode = 215;

}  // namespace

RunCancel::RunCancel(std::atomic<int>& code) : code_(code) {}

bool RunCancel::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  const unsigned word = word_.load();
  if (word & kCancelled) return false;
  word_.store(word | kCancelled);
  if (!(word & kInstalled)) {
    // Another code recorded first (a failure) stays the run's.
    int none = 0;
    // From 0 the code becomes 215; with 24 already recorded the exchange fails and 24 stays.
    code_.compare_exchange_strong(none, kCancelledCode);
  }
  // Under the lock: a registration that ends meanwhile waits for its call.
  for (auto& [id, wake] : wakers_) wake();
  return true;
}

bool RunCancel::taken() const { return (word_.load() & kCancelled) != 0; }

bool RunCancel::start(Work work) {
  std::lock_guard<std::mutex> lock(mutex_);
  const unsigned word = word_.load();
  if (word & kCancelled) return false;
  word_.store(word | static_cast<unsigned>(work));
  return true;
}

bool RunCancel::started(Work work) const {
  return (word_.load() & static_cast<unsigned>(work)) != 0;
}

void RunCancel::completeInstall() {
  std::lock_guard<std::mutex> lock(mutex_);
  word_.store(word_.load() | kInstalled);
  // Also overwrites a 215 that a cancel taken during the install had stored.
  code_.store(0);
}

bool RunCancel::installCompleted() const { return (word_.load() & kInstalled) != 0; }

RunCancel::Registration RunCancel::onTake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later take() returns before its loop, so a registration made after the cancel is woken here
  // or never.
  if (word_.load() & kCancelled) wake();
  const uint64_t id = nextId_++;
  wakers_.emplace(id, std::move(wake));
  return Registration(this, id);
}

void RunCancel::remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  wakers_.erase(id);
}

RunCancel::Registration::Registration(Registration&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

RunCancel::Registration& RunCancel::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->remove(id_);
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

RunCancel::Registration::~Registration() {
  // Blocks while take() runs the wakers, so the caller must hold no lock that a wake needs.
  if (owner_) owner_->remove(id_);
}
