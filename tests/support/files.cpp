/*
 * File helpers for tests: they make temporary directories and scripts, and read files, lines and
 * directory entries back.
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
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void writeScript(const std::string& file, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before it is made executable and run.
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
  // "a\nb" and "a\nb\n" both give two lines; an empty text gives none.
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::vector<std::string> linesTagged(const std::vector<std::string>& output, const std::string& tag) {
  std::vector<std::string> found;
  for (const std::string& line : output) {
    if (line.starts_with(tag)) found.push_back(line);
  }
  return found;
}

std::set<std::string> namesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace pantograph::testing_support
