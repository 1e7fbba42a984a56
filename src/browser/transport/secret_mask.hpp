#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pantograph {

// Hides one secret (the login password) in text that may carry it in any of the forms the
// browser and its protocol produce: as it is, JSON-escaped (short escapes, \uXXXX in either
// case, also escaped twice), URL-encoded (%XX in either case, "+" or %20 for a blank), and
// the parts of its base64 encodings that do not depend on the bytes around it. Forms may mix
// character by character, as a JSON or URL encoder escapes only some characters.
class SecretMask {
 public:
  static constexpr std::string_view placeholder = "********";

  explicit SecretMask(std::string_view secret);

  // `text` with every occurrence of the secret replaced by the placeholder. An empty secret
  // leaves every text as it is.
  std::string apply(std::string text) const;

 private:
  // The ways one character of the secret may be written.
  std::vector<std::vector<std::string>> units_;
  // For each first byte: whether some spelling of the first character starts with it.
  bool firstByte_[256] = {};
  std::vector<std::string> base64Cores_;
};

}  // namespace pantograph
