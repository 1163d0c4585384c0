// Entry point of the black-box suites: the target comes from the command line.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>

#include "harness.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!harness::ParseTarget(argc, argv)) {
    std::fprintf(stderr, "usage: %s --platform=linux|wine --updater=PATH --old=PATH --new=PATH\n",
                 argv[0]);
    return 2;
  }
  // A run ended by SIGQUIT leaves no core file in its scratch directory.
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  return RUN_ALL_TESTS();
}
