// The ending policy over a scripted process list, with no process of its own: each walk offers the
// processes the script gives it, each with what its look saw, or fails; each process opens, is
// gone, or refuses; and every call is recorded, so that the walk's stop rule, the order (every
// open before any end), the closes and the results show.
#include "launcher_process/ending.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

using ending::Ended;
using ending::Opened;
using ending::Seen;

struct FakeDeadline;

struct Script {
  std::vector<std::vector<int>> walks;  // the processes each walk offers; past the end, none
  std::map<int, Seen> seen;             // what a look at a process sees; kOurs when not named
  std::vector<int> failing_walks;       // walks (from 0) whose list cannot be read
  std::vector<int> passing_walks;       // walks whose list fails for a passing reason
  std::map<int, Opened> open;           // how a process opens; kOpen when not named
  std::vector<int> refusing_end;        // processes whose end is refused
  int passed_after_walk = -1;           // the bound passes once this walk's batch is awaited
};

class FakeSystem {
 public:
  struct Process {
    int id;
    bool open;
  };
  explicit FakeSystem(Script script) : script_(std::move(script)) {}

  template <typename Visit>
  Seen Candidates(bool, Visit visit) {
    const int walk = walks_++;
    log.push_back("walk");
    for (int f : script_.failing_walks) {
      if (f == walk) return Seen::kUnknown;
    }
    for (int f : script_.passing_walks) {
      if (f == walk) return Seen::kNotNow;
    }
    if (walk >= static_cast<int>(script_.walks.size())) return Seen::kRead;
    for (int id : script_.walks[walk]) {
      const auto it = script_.seen.find(id);
      const Seen seen = it == script_.seen.end() ? Seen::kOurs : it->second;
      if (seen != Seen::kOurs) log.push_back("saw " + std::to_string(id));
      if (!visit(Process{id, false}, seen)) break;
    }
    return Seen::kRead;
  }
  void Pause() { log.push_back("pause"); }
  Opened Open(Process& p, bool) {
    const auto it = script_.open.find(p.id);
    const Opened o = it == script_.open.end() ? Opened::kOpen : it->second;
    p.open = o == Opened::kOpen;
    log.push_back("open " + std::to_string(p.id));
    if (p.open) ++open_handles;
    return o;
  }
  bool End(Process& p) {
    log.push_back("end " + std::to_string(p.id));
    for (int id : script_.refusing_end) {
      if (id == p.id) return false;
    }
    return true;
  }
  void Close(Process& p) {
    if (p.open) --open_handles;
    p.open = false;
  }
  void AwaitAll(Process*, size_t count, const FakeDeadline&);
  static void* AllocPages(size_t size) { return calloc(1, size); }
  static void FreePages(void* p, size_t) { free(p); }

  std::vector<std::string> log;
  int open_handles = 0;
  int walks_ = 0;
  Script script_;
};

struct FakeDeadline {
  const FakeSystem* system;
  bool Passed() const {
    const int after = system->script_.passed_after_walk;
    return after >= 0 && system->walks_ > after;
  }
};

void FakeSystem::AwaitAll(Process*, size_t count, const FakeDeadline&) {
  log.push_back("await " + std::to_string(count));
}

struct Row {
  const char* name;
  Script script;
  bool running;                  // what AnyRunning says
  Ended ended;                   // what EndAll says
  std::vector<std::string> log;  // EndAll's calls, in order
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Ending : public ::testing::TestWithParam<Row> {};

TEST_P(Ending, AllOrNone) {
  const Row& row = GetParam();
  FakeSystem check(row.script);
  EXPECT_EQ(ending::AnyRunning(check, FakeDeadline{&check}), row.running);
  FakeSystem system(row.script);
  EXPECT_EQ(ending::EndAll(system, FakeDeadline{&system}), row.ended);
  EXPECT_EQ(system.log, row.log);
  EXPECT_EQ(system.open_handles, 0) << "a process was left open";
}

const Row kRows[] = {
    {"NoneRunning", {}, false, Ended::kNoneFound, {"walk"}},
    {"AWalkThatFailsIsNoAnswer", {.failing_walks = {0}}, true, Ended::kNone, {"walk"}},
    {"AllOpenedBeforeAnyIsEnded",
     {.walks = {{1, 2, 3}}},
     true,
     Ended::kAll,
     {"walk", "open 1", "open 2", "open 3", "end 1", "end 2", "end 3", "await 3", "walk"}},
    {"OneRefusingToOpenEndsNone",
     {.walks = {{1, 2, 3}}, .open = {{3, Opened::kRefused}}},
     true,
     Ended::kNone,
     {"walk", "open 1", "open 2", "open 3"}},
    // Once all are open, a refused end ends the rest all the same: only the refuser runs on, and
    // the run knows it ended part of the launcher.
    {"ARefusedEndEndsTheRest",
     {.walks = {{1, 2, 3}}, .refusing_end = {2}},
     true,
     Ended::kPart,
     {"walk", "open 1", "open 2", "open 3", "end 1", "end 2", "end 3", "await 2"}},
    {"TheOnlyOneRefusingItsEndEndsNone",
     {.walks = {{1}}, .refusing_end = {1}},
     true,
     Ended::kNone,
     {"walk", "open 1", "end 1", "await 0"}},
    {"OneGoneMeanwhileIsNoRefusal",
     {.walks = {{1, 2}}, .open = {{1, Opened::kGone}}},
     true,
     Ended::kAll,
     {"walk", "open 1", "open 2", "end 1", "end 2", "await 2", "walk"}},
    {"OneStartedMeanwhileIsEndedToo",
     {.walks = {{1, 2}, {4}}},
     true,
     Ended::kAll,
     {"walk", "open 1", "open 2", "end 1", "end 2", "await 2", "walk", "open 4", "end 4", "await 1",
      "walk"}},
    {"ALaterWalkThatFailsEndedPart",
     {.walks = {{1}}, .failing_walks = {1}},
     true,
     Ended::kPart,
     {"walk", "open 1", "end 1", "await 1", "walk"}},
    {"ALaterRefusalEndedPart",
     {.walks = {{1}, {2}}, .open = {{2, Opened::kRefused}}},
     true,
     Ended::kPart,
     {"walk", "open 1", "end 1", "await 1", "walk", "open 2"}},
    {"PastTheBoundTheRunGoesOn",
     {.walks = {{1}, {2}}, .passed_after_walk = 0},
     true,
     Ended::kAll,
     {"walk", "open 1", "end 1", "await 1"}},
    // The walk's stop rule. What is gone or not the launcher is passed over; ending them all, a
    // process that could not be looked at ends the walk, while the first look goes past it to one
    // found after it.
    {"GoneAndNotOursArePassedOver",
     {.walks = {{1, 2, 3}}, .seen = {{1, Seen::kGone}, {2, Seen::kNotOurs}}},
     true,
     Ended::kAll,
     {"walk", "saw 1", "saw 2", "open 3", "end 3", "await 1", "walk"}},
    {"OneThatCannotBeLookedAtStopsTheWalk",
     {.walks = {{1, 2, 3}}, .seen = {{2, Seen::kUnknown}}},
     true,
     Ended::kNone,
     {"walk", "saw 2"}},
    {"OneThatCannotBeLookedAtAloneIsNoAnswer",
     {.walks = {{1}}, .seen = {{1, Seen::kUnknown}}},
     true,
     Ended::kNone,
     {"walk", "saw 1"}},
    // A passing failure, of the list or of one look, has the walk made again within the bound;
    // past it, it is no answer.
    {"AListFailingForNowIsReadAgain",
     {.walks = {{}, {1}}, .passing_walks = {0}},
     true,
     Ended::kAll,
     {"walk", "pause", "walk", "open 1", "end 1", "await 1", "walk"}},
    {"ALookFailingForNowPastTheBoundIsNoAnswer",
     {.walks = {{1}, {1}}, .seen = {{1, Seen::kNotNow}}, .passed_after_walk = 1},
     true,
     Ended::kNone,
     {"walk", "saw 1", "pause", "walk", "saw 1"}},
};

// Looking for the first one: it stops the walk, and one that could not be looked at does not.
TEST(EndingPolicy, TheFirstLookGoesPastWhatItCannotSee) {
  Script script;
  script.walks = {{1, 2, 3}};
  script.seen = {{1, Seen::kUnknown}};
  FakeSystem system(script);
  EXPECT_TRUE(ending::AnyRunning(system, FakeDeadline{&system}));
  EXPECT_EQ(system.log, (std::vector<std::string>{"walk", "saw 1"}));
  Script unknown_only;
  unknown_only.walks = {{1}};
  unknown_only.seen = {{1, Seen::kUnknown}};
  FakeSystem alone(unknown_only);
  EXPECT_TRUE(ending::AnyRunning(alone, FakeDeadline{&alone})) << "no answer is no absence";
  Script not_ours;
  not_ours.walks = {{1, 2}};
  not_ours.seen = {{1, Seen::kGone}, {2, Seen::kNotOurs}};
  FakeSystem none(not_ours);
  EXPECT_FALSE(ending::AnyRunning(none, FakeDeadline{&none}));
}

INSTANTIATE_TEST_SUITE_P(Policy, Ending, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// However many processes one walk finds, it keeps them all: the list grows past its first pages,
// and every one is opened before the first is ended.
TEST(EndingPolicy, OneWalkKeepsEveryProcessFound) {
  Script script;
  script.walks.emplace_back();
  for (int id = 0; id < 5000; ++id) script.walks[0].push_back(id);
  FakeSystem system(script);
  EXPECT_EQ(ending::EndAll(system, FakeDeadline{&system}), Ended::kAll);
  ASSERT_EQ(system.log.size(), 1u + 5000 + 5000 + 1 + 1);
  EXPECT_EQ(system.log[5000], "open 4999");
  EXPECT_EQ(system.log[5001], "end 0");
  EXPECT_EQ(system.log[10001], "await 5000");
  EXPECT_EQ(system.walks_, 2);
}

// The list holds items of any size: one larger than an eighth of a page still grows past the
// list's own room, to twice as many at least, and keeps every item in order.
TEST(EndingList, GrowsForItemsOfAnySize) {
  struct Big {
    int id;
    char bytes[1500];  // two to a page: fewer than the list holds in itself
  };
  FakeSystem system(Script{});
  ending::List<FakeSystem, Big> list(system);
  for (int id = 0; id < 40; ++id) {
    Big big;
    big.id = id;
    memset(big.bytes, id, sizeof big.bytes);
    ASSERT_TRUE(list.Add(big));
  }
  ASSERT_EQ(list.size(), 40u);
  for (int id = 0; id < 40; ++id) {
    EXPECT_EQ(list[id].id, id);
    EXPECT_EQ(list[id].bytes[sizeof list[id].bytes - 1], static_cast<char>(id));
  }
}

}  // namespace
