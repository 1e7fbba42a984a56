#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace pantograph::testing_support {

// A fresh directory below /tmp, removed by the caller (or left for inspection on failure).
std::string makeTempDir(const std::string& prefix);

// Writes an executable shell script.
void writeScript(const std::string& file, const std::string& body);

// The whole content of a file, byte for byte; empty when there is none to read.
std::string readFile(const std::filesystem::path& file);

// The lines of `text` without their line breaks; a last line without one counts too.
std::vector<std::string> lines(const std::string& text);

// The lines of `output` that begin with `tag`, in their order.
std::vector<std::string> linesTagged(const std::vector<std::string>& output, const std::string& tag);

// The names of the entries of `dir`.
std::set<std::string> namesIn(const std::filesystem::path& dir);

}  // namespace pantograph::testing_support
