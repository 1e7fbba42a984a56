#pragma once

// The diagram capture: load detection, view navigation and login, and the screenshot.
#include "capture/diagram_check.hpp"
#include "capture/diagram_page.hpp"
#include "capture/front_end.hpp"
#include "capture/load_detection.hpp"
#include "capture/navigation.hpp"
#include "capture/page_events.hpp"
#include "capture/screenshot.hpp"
