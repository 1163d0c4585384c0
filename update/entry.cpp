// The program's main: the run, and nothing else, so that a test can link the run without it.
#include "run.h"

int main() { return UpdateRun(); }
