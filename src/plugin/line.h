// The one line a monitoring engine reads: its text made fit for it, and its performance data.
#pragma once

#include <string>
#include <string_view>

#include "plugin/reporting.h"

namespace plugin {

// A text made fit for the one line a monitoring system reads: a line break would end the line
// and a vertical bar would start the performance data, so both become something harmless.
std::string oneLine(std::string_view text);

// One performance datum, "label=value;warn;crit;min;" (empty fields stay empty).
std::string performanceDatum(std::string_view label, std::string_view value,
                             std::string_view warning, std::string_view critical,
                             std::string_view minimum);

// The state's word as monitoring engines print it: "OK", "WARNING", "CRITICAL", "UNKNOWN".
std::string_view stateWord(State state);

} // namespace plugin
