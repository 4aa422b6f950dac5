#include "base/audit.h"
#include "base/detail/audit.h"

#include <cstdio>

#include "base/log.h"
#include "base/text.h"

namespace tesslin {

std::string formatAuditLine(std::string_view event, std::initializer_list<auditField> fields) {
  std::string line = "audit ";
  line.append(event);
  for (const auto& field : fields) {
    line.push_back(' ');
    line.append(field.name);
    line.push_back('=');
    // Only text values are quoted; the event and the field names go in as they are.
    if (auto text = std::get_if<std::string_view>(&field.value)) {
      line.append(quoteText(*text));
    } else if (auto number = std::get_if<std::int64_t>(&field.value)) {
      line.append(std::to_string(*number));
    } else {
      char buffer[32];
      // Three decimals, so 1.5 is written as 1.500.
      std::snprintf(buffer, sizeof buffer, "%.3f", std::get<double>(field.value));
      line.append(buffer);
    }
  }
  return line;
}

void logAudit(std::string_view event, std::initializer_list<auditField> fields) {
  std::string name = "audit.";
  name.append(event);
  if (currentLogFormat() == logFormat::json) {
    logEvent(logLevel::info, name, {}, fields, logPriority::audit);
    return;
  }
  logService(formatAuditLine(event, fields), logPriority::audit);
}

}  // namespace tesslin
