// Qel/Concurrent: the small concurrency pieces the shared records are made of.
//
//   ReplyCell<T>    a one-shot reply cell: filled exactly once, with a value or a
//                   failure; read any number of times, by any thread, without emptying.
//   Waiter<T>       an action that yields a fetch's result (usually by reading a cell).
//   Cell<T>         a cell whose value is read and replaced whole; `modify` is one
//                   atomic read-modify-write.
//   LockedCell<T>   a cell that can be empty: `take` waits while it is empty and
//                   leaves it empty; `put` fills it. `with` holds it for one action.
//   BlockingQueue<T> an unbounded FIFO; `pop` waits while it is empty.
//
// Thread contract: every operation may be called from any thread. Each object has one
// internal mutex that is held only for the operation itself (never while running a
// caller's action, except `LockedCell::with`, which holds the *cell*, not the mutex).
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace Qel {

template <class T>
class ReplyCell {
 public:
  // Fills the cell; returns false (and changes nothing) when it was already filled.
  bool put(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (filled_) return false;
      value_.emplace(std::move(value));
      filled_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool fail(std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (filled_) return false;
      error_ = std::move(error);
      filled_ = true;
    }
    cv_.notify_all();
    return true;
  }
  // Fills the cell with the exception being handled; call inside a catch block.
  bool failCurrent() { return fail(std::current_exception()); }

  // Waits until filled; gives the value or rethrows the stored failure (same object,
  // so handlers still catch it by its kind).
  const T& wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return filled_; });
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }
  bool isFilled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filled_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool filled_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
};

template <class T>
using Waiter = std::function<T()>;

// A waiter that reads `cell` without emptying it; it keeps the cell alive.
template <class T>
Waiter<T> waiterFor(std::shared_ptr<ReplyCell<T>> cell) {
  return [cell = std::move(cell)]() -> T { return cell->wait(); };
}

// Runs `work` in a detached thread and fills a new cell with its result or failure.
// The thread never lets an exception out.
template <class T, class F>
std::shared_ptr<ReplyCell<T>> startFilling(F work);

template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  T read() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void write(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }
  // One atomic read-modify-write: `f` gets the current value by reference and may change
  // it; its result is returned. `f` must be quick and take no other lock.
  template <class F>
  auto modify(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

template <class T>
class LockedCell {
 public:
  LockedCell() = default;  // starts empty
  explicit LockedCell(T value) : value_(std::move(value)) {}

  T take() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    T v = std::move(*value_);
    value_.reset();
    return v;
  }
  void put(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_.emplace(std::move(value));
    }
    cv_.notify_one();
  }
  // Takes the value, runs `f(value&)` and puts the (possibly changed) value back, also
  // when `f` throws. Other takers wait meanwhile.
  template <class F>
  auto with(F&& f) {
    T v = take();
    struct PutBack {
      LockedCell* cell;
      T* v;
      ~PutBack() { cell->put(std::move(*v)); }
    } guard{this, &v};
    return f(v);
  }
  // Like `with`, but on failure the value taken is put back unchanged (all or nothing).
  template <class F>
  auto withAtomic(F&& f) {
    T v = take();
    T copy = v;
    try {
      if constexpr (std::is_void_v<decltype(f(copy))>) {
        f(copy);
        put(std::move(copy));
        return;
      } else {
        auto r = f(copy);
        put(std::move(copy));
        return r;
      }
    } catch (...) {
      put(std::move(v));
      throw;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

template <class T>
class BlockingQueue {
 public:
  void push(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  T pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  std::optional<T> tryPop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// Prints "<context>: <printed error>" on standard error; used by thread bodies whose
// failures have no console line of their own. Defined in UtilTypes.cpp.
void reportThreadError(const char* context, std::exception_ptr error);

// Starts a detached thread running `body`; whatever escapes it is reported with
// `reportThreadError(context, ...)`, so no exception ever leaves the thread.
void startThread(const char* context, std::function<void()> body);

template <class T, class F>
std::shared_ptr<ReplyCell<T>> startFilling(F work) {
  auto cell = std::make_shared<ReplyCell<T>>();
  startThread("reply thread", [cell, work = std::move(work)]() mutable {
    try {
      cell->put(work());
    } catch (...) {
      cell->failCurrent();
    }
  });
  return cell;
}

}  // namespace Qel
