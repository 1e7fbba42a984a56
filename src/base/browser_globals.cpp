#include "base/browser_globals.hpp"

namespace pantograph {

std::string browserCmd;

}  // namespace pantograph
