#pragma once
#include <string_view>

namespace tesslin {

// The terminal page template, embedded from src/web/terminal.html at build time.
extern const std::string_view terminalPageTemplate;

}  // namespace tesslin
