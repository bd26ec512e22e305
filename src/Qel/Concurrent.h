// Qel/Concurrent: the small concurrency pieces the shared records are made of.
//
//   ReplyCell<T>    a one-shot reply cell: filled exactly once, with a value or a
//                   failure; read any number of times, by any thread, without emptying
//                   (or, by its one reader, emptied once with `consume`).
//   Waiter<T>       an action that yields a fetch's result (usually by reading a cell).
//                   Every run gives the same result; the last copy's `take` may move it.
//   Cell<T>         a cell whose value is read and replaced whole; `modify` is one
//                   atomic read-modify-write.
//   LockedCell<T>   a cell that can be empty: `take` waits while it is empty and
//                   leaves it empty; `put` fills it. `with` holds it for one action.
//   BlockingQueue<T> an unbounded FIFO; `pop` waits while it is empty. A consumer that
//                   works in batches (the log writer) waits with `waitForBatch` /
//                   `gather`, which let a short while pass without a wake per item.
//
// Thread contract: every operation may be called from any thread. Each object has one
// internal mutex that is held only for the operation itself (never while running a
// caller's action, except `LockedCell::with`, which holds the *cell*, not the mutex).
//
// Waiting: a thread that must wait sleeps in the kernel on a futex word of its object
// (`Parking`), never spinning. A wake costs a system call only when somebody sleeps, and
// re-taking the mutex after a wake costs none (a condition variable's wait leaves the
// mutex marked contended, so its unlock would make one more call that wakes nobody).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace Qel {

namespace detail {
// The futex calls under `Parking` (Concurrent.cpp). `futexWait` sleeps while `word`
// holds `expected` and returns when woken, interrupted, or at once when it no longer
// does; `futexWaitFor` gives up after `timeout`. `futexWake` wakes up to `count`
// sleepers of `word`.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected);
void futexWaitFor(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::nanoseconds timeout);
void futexWake(std::atomic<uint32_t>& word, int count);
}  // namespace detail

// The sleepers of one condition of an object, used under that object's mutex: a
// waiter calls `wait` holding the mutex (it is let go while asleep and held again on
// return); a thread that made the condition true calls `signal` before letting the
// mutex go and, when it says so, `wakeOne` / `wakeAll` after. Every return from `wait`
// may be early: callers test their condition in a loop.
class Parking {
 public:
  void wait(std::unique_lock<std::mutex>& lock) {
    uint32_t seen = enter();
    lock.unlock();
    detail::futexWait(word_, seen);
    lock.lock();
    leave();
  }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return;
    uint32_t seen = enter();
    lock.unlock();
    detail::futexWaitFor(word_, seen, left);
    lock.lock();
    leave();
  }
  // Under the mutex: true when a sleeper wants waking (the caller then wakes after
  // unlocking). A sleeper already woken and not yet back is not woken twice.
  bool signal() {
    if (sleepers_ <= woken_) return false;
    ++woken_;
    word_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool signalAll() {
    if (sleepers_ <= woken_) return false;
    woken_ = sleepers_;
    word_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void wakeOne() { detail::futexWake(word_, 1); }
  void wakeAll() { detail::futexWake(word_, INT32_MAX); }

 private:
  uint32_t enter() {
    ++sleepers_;
    return word_.load(std::memory_order_relaxed);
  }
  void leave() {
    --sleepers_;
    if (woken_ > 0) --woken_;
    if (woken_ > sleepers_) woken_ = sleepers_;
  }

  // Both under the owner's mutex. Each signal makes at least one registered sleeper
  // return (woken, or finding the word changed before it slept), and each return
  // takes one pending wake off, so a wake is never owed to nobody.
  int sleepers_ = 0;
  int woken_ = 0;
  std::atomic<uint32_t> word_{0};  // changed by every signal; the futex word
};

template <class T>
class ReplyCell {
 public:
  // Fills the cell; returns false (and changes nothing) when it was already filled.
  bool put(T value) {
    return fill([&] { value_.emplace(std::move(value)); });
  }
  bool fail(std::exception_ptr error) {
    return fill([&] { error_ = std::move(error); });
  }
  // Has `action` run by the thread that fills the cell, right after the fill (before
  // `put` or `fail` returns, so it must not hold that thread up for long). One action per
  // cell. False, and `action` left as it is, when the cell is filled already.
  bool onFilled(std::function<void()>& action) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (filled_ || onFilled_) return false;
    onFilled_ = std::move(action);
    return true;
  }
  // Fills the cell with the exception being handled; call inside a catch block.
  bool failCurrent() { return fail(std::current_exception()); }

  // Waits until filled; gives the value or rethrows the stored failure (same object,
  // so handlers still catch it by its kind). The reference is read after the lock is
  // let go: only for a cell that nobody empties (see `get`).
  const T& wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    awaitFill(lock);
    return *value_;
  }
  // Waits until filled; a copy of the value made under the cell's lock (or the failure
  // rethrown), so it never meets a `consume` of the same cell half-way.
  T get() const {
    std::unique_lock<std::mutex> lock(mutex_);
    awaitFill(lock);
    return *value_;
  }
  // Waits until filled; moves the value out (or rethrows the failure). For a cell with
  // one reader only: a later `wait` or `consume` sees the emptied value.
  T consume() {
    std::unique_lock<std::mutex> lock(mutex_);
    awaitFill(lock);
    return std::move(*value_);
  }
  bool isFilled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return filled_;
  }

 private:
  // Under the lock, `set` stores the value or the failure, unless the cell is filled
  // already (false); the waiters are woken and the `onFilled` action run after the lock
  // is let go.
  template <class Set>
  bool fill(Set&& set) {
    bool wake;
    std::function<void()> then;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (filled_) return false;
      set();
      filled_ = true;
      wake = waiting_.signalAll();
      then = std::move(onFilled_);
    }
    if (wake) waiting_.wakeAll();
    if (then) then();
    return true;
  }
  // Waits, holding `lock` on the cell's mutex, until the cell is filled; rethrows a
  // stored failure.
  void awaitFill(std::unique_lock<std::mutex>& lock) const {
    while (!filled_) waiting_.wait(lock);
    if (error_) std::rethrow_exception(error_);
  }

  mutable std::mutex mutex_;
  mutable Parking waiting_;
  bool filled_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
  std::function<void()> onFilled_;
};

// A waiter: the result of a fetch that is already under way. Running it blocks until
// the result exists. It may be run any number of times, by any number of threads, and
// every run gives the same result (or raises the same failure) without asking again;
// copies share one source and give the same result too.
//
// Copying the result out for every run costs a copy of a page each time. `take` is for
// the run that wants the result for itself: it moves the result out of the source when
// this waiter is its last copy (nothing else can run it afterwards), and gives a copy
// otherwise, so a waiter that is still shared keeps giving the same result. `take`
// leaves this waiter empty. A waiter made from an action (a lambda giving a T) runs the
// action at each run, `take` included; the action must itself give the same result
// each time.
template <class T>
class Waiter {
 public:
  // The source of a waiter: `run` gives the result, the same at every call from any
  // thread; `take` is the last call of all and may move it out.
  struct Source {
    virtual ~Source() = default;
    virtual T run() = 0;
    virtual T take() { return run(); }
    virtual bool whenReady(std::function<void()>&) { return false; }
  };

  Waiter() = default;
  Waiter(std::nullptr_t) {}  // NOLINT: empty, as a std::function may be
  explicit Waiter(std::shared_ptr<Source> source) : source_(std::move(source)) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Waiter> &&
                                              std::is_invocable_r_v<T, std::decay_t<F>&>>>
  Waiter(F action)  // NOLINT: implicit, so a lambda stands where a waiter is asked for
      : source_(std::make_shared<Action<std::decay_t<F>>>(std::move(action))) {}

  explicit operator bool() const { return source_ != nullptr; }
  T operator()() const { return source_->run(); }
  // Has `action` run once the result exists, by the thread that makes it, whether or not
  // anyone runs the waiter. False, and `action` left as it is, when the result is there
  // already or this waiter cannot tell (one made from an action).
  bool whenReady(std::function<void()>& action) const { return source_->whenReady(action); }
  T take() && {
    std::shared_ptr<Source> source = std::move(source_);
    // Seeing 1, no other copy exists any more; their earlier runs read the cell under its
    // lock, which a move out of it takes too (see ReplyCell::get).
    if (source.use_count() == 1) return source->take();
    return source->run();
  }

 private:
  template <class F>
  struct Action : Source {
    explicit Action(F f) : f(std::move(f)) {}
    T run() override { return f(); }
    F f;
  };
  std::shared_ptr<Source> source_;
};

// A waiter that reads `cell` and keeps it alive. The waiter (with its copies) is the
// cell's one reader: the last copy's `take` empties it, so nothing else may read the
// cell's value. `prepare`, when given, runs first at every run, in the running thread;
// it may fill the cell itself (a caller that does the fetch's last step rather than
// wait for the thread that would).
template <class T>
Waiter<T> waiterFor(std::shared_ptr<ReplyCell<T>> cell, std::function<void()> prepare = {}) {
  struct CellSource : Waiter<T>::Source {
    std::shared_ptr<ReplyCell<T>> cell;
    std::function<void()> prepare;
    T run() override {
      if (prepare) prepare();
      return cell->get();
    }
    T take() override {
      if (prepare) prepare();
      return cell->consume();
    }
    bool whenReady(std::function<void()>& action) override { return cell->onFilled(action); }
  };
  auto source = std::make_shared<CellSource>();
  source->cell = std::move(cell);
  source->prepare = std::move(prepare);
  return Waiter<T>(std::move(source));
}

// A waiter of `f` applied to what `inner` gives: each run runs `inner` and `f`; the last
// copy's `take` takes from `inner` (held by no one else), so a moved result stays moved.
template <class T, class F>
auto mapWaiter(Waiter<T> inner, F f) -> Waiter<std::invoke_result_t<F&, T>> {
  using U = std::invoke_result_t<F&, T>;
  struct Mapped : Waiter<U>::Source {
    Mapped(Waiter<T> inner, F f) : inner(std::move(inner)), f(std::move(f)) {}
    U run() override { return f(inner()); }
    U take() override { return f(std::move(inner).take()); }
    bool whenReady(std::function<void()>& action) override { return inner.whenReady(action); }
    Waiter<T> inner;
    F f;
  };
  return Waiter<U>(std::make_shared<Mapped>(std::move(inner), std::move(f)));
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
  // The value written over is destroyed after the lock is let go: its destructor may do
  // anything, read this cell included (a closed interpreter runs its script's finalizers).
  void write(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::swap(value_, value);
    }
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
    while (!value_.has_value()) waiting_.wait(lock);
    T v = std::move(*value_);
    value_.reset();
    return v;
  }
  void put(T value) {
    bool wake;
    std::function<void()> then;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_.emplace(std::move(value));
      wake = waiting_.signal();
      then = std::move(onPut_);
      onPut_ = nullptr;
    }
    if (wake) waiting_.wakeOne();
    if (then) then();
  }
  // While the cell is taken (its holder works on it), has `action` run by the thread that
  // puts the value back, right after the put; `action` must not throw, nor hold that
  // thread up for long. One action at a time. False, and `action` left as it is, when
  // the cell is not taken now.
  bool onNextPut(std::function<void()>& action) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value_.has_value() || onPut_) return false;
    onPut_ = std::move(action);
    return true;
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
  Parking waiting_;
  std::optional<T> value_;
  std::function<void()> onPut_;
};

template <class T>
class BlockingQueue {
 public:
  void push(T item) { add(std::move(item), /*hurry=*/false); }
  // A push that ends the batch consumer's gathering at once (or its next one): for an
  // item too large to wait out the window.
  void pushNow(T item) { add(std::move(item), /*hurry=*/true); }
  T pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (items_.empty()) waiting_.wait(lock);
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
  // Everything queued, oldest first; waits for nothing.
  std::deque<T> takeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(items_, {});
  }
  // For the one consumer that takes items in batches (see `waitForBatch`): waits
  // while the queue is empty; a push wakes it. Takes nothing.
  void waitForItem() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (items_.empty()) waiting_.wait(lock);
  }
  // Lets `window` pass so that items gather, sleeping; pushes wake the sleeper only
  // once `wakeAt` items are queued, or at a `pushNow`. Takes nothing.
  void gather(std::chrono::nanoseconds window, size_t wakeAt) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + window;
    gatherUntil_ = wakeAt;
    while (items_.size() < wakeAt && !hurry_ && std::chrono::steady_clock::now() < deadline)
      gathering_.waitUntil(lock, deadline);
    gatherUntil_ = SIZE_MAX;
    hurry_ = false;
  }
  // A batch consumer's loop step: waits for an item (a push wakes it), then gathers
  // for `window`, then gives everything queued. A consumer whose last batch was not
  // empty calls `gather` and `takeAll` instead, so that a steady flow of items never
  // wakes it: one timed sleep per batch is its whole cost.
  std::deque<T> waitForBatch(std::chrono::nanoseconds window, size_t wakeAt) {
    waitForItem();
    gather(window, wakeAt);
    return takeAll();
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  // Without `hurry`, the gatherer is woken only once `gatherUntil_` items are queued.
  void add(T item, bool hurry) {
    bool wake, wakeGatherer = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
      if (hurry) hurry_ = true;
      wake = waiting_.signal();
      if (hurry || (!wake && items_.size() >= gatherUntil_)) wakeGatherer = gathering_.signal();
    }
    if (wake) waiting_.wakeOne();
    if (wakeGatherer) gathering_.wakeOne();
  }

  mutable std::mutex mutex_;
  Parking waiting_;                // consumers waiting for an item
  Parking gathering_;              // the batch consumer letting its batch fill
  size_t gatherUntil_ = SIZE_MAX;  // queue length at which a push wakes the gatherer
  bool hurry_ = false;             // a pushNow since the last gathering ended
  std::deque<T> items_;
};

// Prints "<context>: <printed error>" on standard error; used by thread bodies whose
// failures have no console line of their own. Defined in UtilTypes.cpp.
void reportThreadError(const char* context, std::exception_ptr error);

// Runs `body` in a thread of its own at once: a pooled thread that is idle, else a new
// detached one (a pooled thread waits up to 30 seconds for its next body, then ends).
// Every std::exception that escapes `body` is reported with `reportThreadError(context,
// ...)`, and the thread goes on; anything else thrown is a bug and ends the process.
// Raises when no thread can be started.
void startThread(const char* context, std::function<void()> body);

template <class T, class F>
std::shared_ptr<ReplyCell<T>> startFilling(F work) {
  auto cell = std::make_shared<ReplyCell<T>>();
  startThread("reply thread", [cell, work = std::move(work)]() mutable {
    try {
      cell->put(work());
    } catch (const std::exception&) {
      cell->failCurrent();
    }
  });
  return cell;
}

}  // namespace Qel
