// Converts the fixture definitions of Debian's qlcplus-data package into Beatforge's
// built-in catalog (run by tools/update_catalog.sh, which fetches and unpacks the package).
//   beatforge-catalog-convert --source DIR --version V --out resources/catalog
//   ... --check   converts into a temporary folder and fails when it differs from --out

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "writer.h"

namespace fs = std::filesystem;
using namespace beatforge::catalog;

// Returns 0 when the catalog was written or the check found no difference, and 1 when files differ
// or an exception was caught. Bad options and --help return from inside CLI11_PARSE, before a
// folder is touched.
int main(int argc, char** argv) {
  CLI::App app{"Convert fixture definitions into the built-in catalog"};
  SourcePackage package;
  fs::path out;
  bool check = false, verbose = false;
  package.license_text = "/usr/share/common-licenses/Apache-2.0";
  app.add_option("--source", package.root, "the unpacked package")->required()->check(CLI::ExistingDirectory);
  app.add_option("--version", package.version, "the package version")->required();
  app.add_option("--out", out, "the catalog folder")->required();
  app.add_option("--license-text", package.license_text, "the Apache-2.0 text")->check(CLI::ExistingFile);
  app.add_flag("--check", check, "compare with --out instead of writing it");
  app.add_flag("--verbose", verbose, "list dropped modes and pass-through fallbacks");
  CLI11_PARSE(app, argc, argv);

  try {
    // In check mode the conversion goes to a folder named after the process id, such as
    // catalog-check-4321, so --out is only read and parallel runs stay apart.
    const fs::path target = check ? fs::temp_directory_path() / fmt::format("catalog-check-{}", ::getpid()) : out;
    // A leftover folder from an earlier process with the same id has to go first, because
    // write_catalog throws when its target is not empty.
    if (check) fs::remove_all(target);
    // The whole --out folder is deleted, which also clears templates that are no longer produced.
    // Hand-written files kept there would be lost.
    if (!check && fs::exists(out)) fs::remove_all(out);
    const auto report = write_catalog(package, target);
    std::cout << fmt::format("{} definitions, {} makers, {} modes -> {} templates ({} modes left out, {} channels as "
                             "pass-through after the check)\n",
                             report.definitions, report.makers, report.modes, report.templates, report.dropped.size(),
                             report.fallbacks.size());
    if (verbose) {
      for (const auto& line : report.dropped) std::cout << "left out: " << line << "\n";
      for (const auto& line : report.fallbacks) std::cout << "fallback: " << line << "\n";
    }
    if (!check) return 0;
    // The order of the arguments matters: --out is the expected side, so "not produced" means a
    // file that exists only there.
    const auto diffs = catalog_differences(out, target);
    // The differences are already plain strings, so the temporary folder can go before they are
    // printed.
    fs::remove_all(target);
    for (const auto& d : diffs) std::cout << d << "\n";
    if (!diffs.empty()) {
      std::cout << diffs.size() << " files differ from " << out.string() << ": run tools/update_catalog.sh\n";
      return 1;
    }
    std::cout << "The committed catalog matches the converter's output.\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
