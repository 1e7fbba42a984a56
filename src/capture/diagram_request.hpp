#pragma once

#include <string>

#include "capture/size_request.hpp"

namespace pantograph {

// One diagram as capture needs it: the front end's base address (its paths follow directly: no
// trailing "/"), the diagram's name, the login, and how large its thumbnail is drawn.
struct DiagramRequest {
  std::string address;
  std::string name;
  std::string user;
  std::string pass;
  SizeRequest size;
};

}  // namespace pantograph
