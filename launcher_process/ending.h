// How every process of this install's launcher is ended, written once for both platforms: the
// leaves only make the calls. One walk collects every process of the launcher, however many;
// every one of them is opened before any is ended; all are ended, then awaited within one bound;
// then a walk looks again for any started meanwhile. When one cannot be looked at, opened or
// ended, none is: a launcher left half running would be neither the old install nor the new one.
#pragma once

#include <stddef.h>
#include <string.h>

#include <type_traits>

namespace ending {

/// What one look at a process, or at the whole process list, told. A process that is gone is
/// not this install's launcher; "could not look" is kept apart from both, and is no answer.
enum class Seen { kNotOurs, kOurs, kUnknown };

/// What opening a process to end it gave.
enum class Opened { kOpen, kGone, kRefused };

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

/// True when the launcher runs, or when the run cannot tell: a look that failed is no proof of
/// absence. `System::Find(found, first)` adds each process of the launcher to `found`, in the
/// order the system lists them (with `first`, the first one only, looking where one is likeliest
/// before the walk), and tells what the walk saw: kOurs or kNotOurs, or kUnknown when it could
/// not be completed (a failed look, no room in the list).
template <typename System>
bool AnyRunning(System& system) {
  Found<System> found(system);
  return system.Find(found, true) != Seen::kNotOurs;
}

/// Ends every process of the launcher, all or none, and waits for their end until `deadline`.
/// True when one was found and each was ended (whether or not all ended in time); false when none
/// was found, a walk could not be completed, or one could not be opened or ended.
///
/// The leaf `System` gives: `Process` (a plain record: its id, and once opened its handle),
/// `Find` as for AnyRunning, `Open(process, alone)` (pins it, with the rights both to end it and to
/// await its end; `alone`: the only one found, whose refusal would end nothing), `End(process)`
/// (false when the request was refused by a process still there), `Close(process)`,
/// `AwaitAll(processes, count, deadline)`, and the page allocator of List.
template <typename System, typename Deadline>
bool EndAll(System& system, const Deadline& deadline) {
  bool any = false;
  for (;;) {
    Found<System> found(system);
    if (system.Find(found, false) == Seen::kUnknown) return false;
    if (found.size() == 0) return any;
    // Every one opened before any is ended: a refusal then ends nothing. Those opened are closed
    // on every path out.
    size_t opened = 0;
    bool ok = true;
    for (; ok && opened < found.size(); ++opened) {
      ok = system.Open(found[opened], found.size() == 1) != Opened::kRefused;
      if (!ok) break;
    }
    for (size_t i = 0; ok && i < opened; ++i) ok = system.End(found[i]);
    if (ok) system.AwaitAll(found.data(), opened, deadline);
    for (size_t i = 0; i < opened; ++i) system.Close(found[i]);
    if (!ok) return false;
    any = true;
    // Past the bound, the run goes on without the end. Otherwise one walk more, for a process
    // started meanwhile (the launcher's own child): only a walk that finds none ends the work.
    if (deadline.Passed()) return true;
  }
}

}  // namespace ending
