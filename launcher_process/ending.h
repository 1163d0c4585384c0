// How every process of this install's launcher is ended, written once for both platforms: the
// leaves only make the calls. One walk collects every process of the launcher, however many;
// every one of them is opened before any is ended; all are ended, then awaited within one bound;
// then a walk looks again for any started meanwhile. When one cannot be looked at or opened, none
// is ended: a refusal then leaves the old launcher whole. Once every one is open, every one is
// asked to end, even after one refuses: the install is then nearest to its ended state, with only
// the refusers running, and the run reports that it ended some and not all (Ended::kPart), for
// the run to start its launcher again.
#pragma once

#include <stddef.h>
#include <string.h>

#include <type_traits>

namespace ending {

/// What one look at a process, or at the whole process list, told. A process that is gone is not
/// this install's launcher; "could not look" is kept apart from both, and is no answer. A look
/// that failed for a passing reason (interrupted, or no memory or descriptor for now: EINTR,
/// EAGAIN, ENOMEM, EMFILE, ENFILE and their Windows kin) is made again, within the bound.
/// kRead is a look that was made and says nothing of the launcher itself: the install, a
/// directory or a file of a process read, the whole list walked, a process still running.
/// The failures last, the worse after the better.
enum class Seen { kGone, kNotOurs, kOurs, kRead, kNotNow, kUnknown };

/// What opening a process to end it gave.
enum class Opened { kOpen, kGone, kRefused };

/// What ending the launcher came to.
enum class Ended {
  kNoneFound,  // no process of it was found: nothing ended
  kAll,        // every one found was ended (whether or not all ended within the bound)
  kNone,       // one could not be looked at, opened or ended before any was: nothing ended
  kPart,       // some were ended, then one refused its end or a later look failed
};

/// A list that grows as the walk finds processes: in the list itself for the few a launcher
/// usually has, then in memory from `System::AllocPages` and `System::FreePages`. The leaves
/// allocate nothing else, and no fixed size cuts a walk short.
template <typename System, typename T>
class List {
  static_assert(std::is_trivially_copyable<T>::value, "List moves its items with memcpy");

 public:
  explicit List(System& system) : system_(system) {}
  ~List() {
    if (items_ != inline_) system_.FreePages(items_, capacity_ * sizeof(T));
  }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  /// False when there was no memory for it: the walk could not be completed.
  bool Add(const T& item) {
    if (count_ == capacity_) {
      // A page's worth of items, and at least twice as many as it holds: a large item's page
      // holds fewer than the list itself.
      const size_t page = 4096 / sizeof(T);
      const size_t capacity = capacity_ * 2 > page ? capacity_ * 2 : page;
      T* items = static_cast<T*>(system_.AllocPages(capacity * sizeof(T)));
      if (items == nullptr) return false;
      memcpy(static_cast<void*>(items), items_, count_ * sizeof(T));
      if (items_ != inline_) system_.FreePages(items_, capacity_ * sizeof(T));
      items_ = items;
      capacity_ = capacity;
    }
    items_[count_++] = item;
    return true;
  }
  /// Empties it for a walk made again; the memory it has stays for that walk.
  void Clear() { count_ = 0; }
  size_t size() const { return count_; }
  T* data() { return items_; }
  T& operator[](size_t i) { return items_[i]; }

 private:
  static constexpr size_t kInline = 8;
  System& system_;
  T inline_[kInline];
  T* items_ = inline_;
  size_t count_ = 0, capacity_ = kInline;
};

/// The list a walk fills.
template <typename System>
using Found = List<System, typename System::Process>;

/// A walk, and the rule that stops it, for both leaves. `System::Candidates(first, visit)` offers
/// each process that may be the launcher, in the order the system lists them (with `first`, the
/// likeliest one, the run's parent, before the walk), calling `visit(process, seen)` with what its
/// look saw until `visit` returns false; it returns what the list itself gave: kUnknown or kNotNow
/// when it could not be read to its end (or to where `visit` stopped it), kRead otherwise.
///
/// Looking for the first one (`first`), the walk stops at it, and a process that could not be
/// looked at does not stop the walk: one found after it answers. Looking for them all, a process
/// that could not be looked at ends the walk: one process of the launcher left out would be left
/// running. Each process of the launcher is added to `found`; the walk tells kOurs or kNotOurs, or
/// kUnknown when it is no answer. A walk that failed only for passing reasons (no room left in the
/// list is one) is made again after `System::Pause()`, until `deadline`.
template <typename System, typename Deadline>
Seen Find(System& system, Found<System>& found, bool first, const Deadline& deadline) {
  for (;;) {
    Seen failed = Seen::kNotOurs;  // the worst look that failed: kNotNow, then kUnknown
    const Seen list = system.Candidates(first, [&](const typename System::Process& p, Seen seen) {
      if (seen == Seen::kOurs) {
        if (found.Add(p)) return !first;
        seen = Seen::kNotNow;  // no room in the list, for now
      }
      if (seen < Seen::kNotNow) return true;
      if (seen > failed) failed = seen;
      return first;
    });
    if (first && found.size() != 0) return Seen::kOurs;
    if (list >= Seen::kNotNow && list > failed) failed = list;
    if (failed == Seen::kNotOurs) return found.size() != 0 ? Seen::kOurs : Seen::kNotOurs;
    if (failed == Seen::kUnknown || deadline.Passed()) return Seen::kUnknown;
    found.Clear();
    system.Pause();
  }
}

/// True when the launcher runs, or when the run cannot tell by `deadline`: a look that failed is
/// no proof of absence.
template <typename System, typename Deadline>
bool AnyRunning(System& system, const Deadline& deadline) {
  Found<System> found(system);
  return Find(system, found, true, deadline) != Seen::kNotOurs;
}

/// Ends every process of the launcher and waits for their end until `deadline`, and tells what
/// that came to (Ended). Nothing is ended while a walk cannot be completed or one process cannot
/// be opened. Once all are open, each is asked to end, even after one refused, and those ended are
/// awaited: a refusal then leaves only the refusers running, not every process after them. Past
/// the bound, the run goes on without the end (kAll).
///
/// The leaf `System` gives: `Process` (a plain record: its id, and once opened its handle),
/// `Candidates` and `Pause` as for Find, `Open(process, alone)` (pins it, with the rights both to
/// end it and to await its end; `alone`: the only one found, whose refusal would end nothing),
/// `End(process)` (false when the request was refused by a process still there),
/// `Close(process)`, `AwaitAll(processes, count, deadline)`, and the page allocator of List.
template <typename System, typename Deadline>
Ended EndAll(System& system, const Deadline& deadline) {
  bool any = false;  // a walk's processes have all been ended
  for (;;) {
    Found<System> found(system);
    if (Find(system, found, false, deadline) == Seen::kUnknown) {
      return any ? Ended::kPart : Ended::kNone;
    }
    if (found.size() == 0) return any ? Ended::kAll : Ended::kNoneFound;
    // Every one opened before any is ended: a refusal then ends nothing. Those opened are closed
    // on every path out.
    size_t opened = 0;
    while (opened < found.size() &&
           system.Open(found[opened], found.size() == 1) != Opened::kRefused) {
      ++opened;
    }
    // The ended ones gather at the front, and only they are awaited: a refuser's end would
    // hold the wait to its bound.
    size_t ended = 0;
    if (opened == found.size()) {
      for (size_t i = 0; i < opened; ++i) {
        if (!system.End(found[i])) continue;
        const auto process = found[ended];
        found[ended++] = found[i];
        found[i] = process;
      }
      system.AwaitAll(found.data(), ended, deadline);
    }
    for (size_t i = 0; i < opened; ++i) system.Close(found[i]);
    if (ended != found.size()) return any || ended != 0 ? Ended::kPart : Ended::kNone;
    any = true;
    // Past the bound, the run goes on without the end. Otherwise one walk more, for a process
    // started meanwhile (the launcher's own child): only a walk that finds none ends the work.
    if (deadline.Passed()) return Ended::kAll;
  }
}

}  // namespace ending
