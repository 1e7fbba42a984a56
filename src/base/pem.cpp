/*
 * Cuts certificate blocks out of a text and rebuilds each in one uniform layout, whatever line
 * breaks it came with. A begin line without an end line stops the search, keeping the blocks found
 * so far.
 */
#include "base/pem.hpp"

#include "base/base64.hpp"

namespace pantograph {

namespace {
constexpr std::string_view beginLine = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view endLine = "-----END CERTIFICATE-----";
}  // namespace

std::vector<std::string> pemCertificates(std::string_view text) {
  std::vector<std::string> certificates;
  std::size_t at = 0;
  while ((at = text.find(beginLine, at)) != std::string_view::npos) {
    const std::size_t bodyStart = at + beginLine.size();
    const std::size_t end = text.find(endLine, bodyStart);
    if (end == std::string_view::npos) break;
    std::string_view body = text.substr(bodyStart, end - bodyStart);
    // Blanks and line breaks of any kind may surround the base64 lines.
    std::string compact;
    for (char c : body) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
    }
    auto der = decodeBase64(compact);
    // Decoding only tests the body; the block is built from the compacted base64, so 100
    // characters become lines of 64 and 36.
    if (der && !der->empty()) {
      std::string block(beginLine);
      block += '\n';
      for (std::size_t line = 0; line < compact.size(); line += 64) block += compact.substr(line, 64) + "\n";
      block += endLine;
      block += '\n';
      certificates.push_back(std::move(block));
    }
    at = end + endLine.size();
  }
  return certificates;
}

}  // namespace pantograph
