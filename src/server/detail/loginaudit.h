#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/metrics.h"

namespace tesslin {

// How an SSH opening ended, for the count and the audit line: host-key refusals,
// rejected passwords, failed or timed-out dials, set-up time-outs, anything else.
loginOutcome classifyLoginOutcome(const std::optional<error>& failure);

// Counts one login attempt by outcome and writes its audit line: panel user, target
// user@host:port, client address, session id and outcome (with the failure's one-line
// reason), and the number of login rounds the person answered. Neither secrets nor the
// rounds' texts reach this function.
void recordLoginAttempt(std::string_view owner, std::string_view user, std::string_view host, int port,
                        std::string_view clientAddress, std::string_view sessionId,
                        const std::optional<error>& failure, std::size_t roundsAnswered = 0);

}  // namespace tesslin
