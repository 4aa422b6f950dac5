#include "base/percent.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace tesslin {

std::optional<std::string> decodePercentEscapes(std::string_view text, plusSign plus) {
  auto escaped = boost::urls::make_pct_string_view(boost::urls::string_view(text.data(), text.size()));
  if (!escaped) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = plus == plusSign::space;
  return escaped->decode(options);
}

}  // namespace tesslin
