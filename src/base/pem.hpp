#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pantograph {

// The certificates of a PEM text: each "-----BEGIN CERTIFICATE-----" ... "-----END
// CERTIFICATE-----" block whose body is base64, as one text of its own ending in a line feed.
// Other blocks (keys, requests) and text between blocks are passed over.
std::vector<std::string> pemCertificates(std::string_view text);

}  // namespace pantograph
