#include <iostream>

#include "audio/offline_analysis.h"

int main(int argc, char** argv) { return beatforge::run_analyze_cli(argc, argv, std::cout, std::cerr); }
