#include "run/globals.hpp"

namespace pantograph {

std::string browserCmd;

}  // namespace pantograph
