#include <iostream>

#include "runtime/offline_analysis.h"

int main(int argc, char** argv) {
  // One JSON line per frame: let the stream buffer them instead of syncing with stdio.
  std::ios::sync_with_stdio(false);
  return beatforge::run_analyze_cli(argc, argv, std::cout, std::cerr);
}
