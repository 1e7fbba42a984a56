/*
 * Small file helpers for tests: they create temporary directories and scripts, and read text back.
 */
#include "files.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace pantograph::testing_support {

std::string makeTempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void writeScript(const std::string& file, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before it becomes executable.
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  chmod(file.c_str(), 0755);
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::stringstream in(text);
  // Empty lines in between are kept: "a\n\nb\n" gives "a", "" and "b".
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

}  // namespace pantograph::testing_support
