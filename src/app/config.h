#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/appconfig.h"

namespace tesslin {

// The variable's value with white space removed at both ends; empty when unset.
std::string envValue(const char* name);

// The panel root and .env steps of start-up: TESSLIN_PANEL_ROOT, else the working
// directory; then loads <root>/.env, ignoring its errors. Returns the root.
std::string loadPanelEnvironment();

// TESSLIN_LOG_FORMAT, read right after the .env so that every later line takes it:
// "text" (or empty) or "json", in any letter case; anything else is logged and gives text.
void applyLogFormatSetting();

// Start-up steps after the .env: builds the configuration from the environment.
// Fails without a usable token secret, with the fatal text, and on an unusable limit or
// denied-network setting.
result<appConfig> buildAppConfig(std::string panelRoot);

}  // namespace tesslin
