#pragma once
// The log's switch for tests.
#include <functional>
#include <string_view>

#include "base/log.h"

namespace tesslin {

// Sends every whole line (date included) to `sink` instead of standard error; an empty
// function restores standard error.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace tesslin
