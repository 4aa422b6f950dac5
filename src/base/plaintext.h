#pragma once
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace tesslin {

// An HTTP/1.1 response with `status`, Content-Type "text/plain; charset=utf-8" and `body`
// as given (no other headers; the sender adds the length).
inline boost::beast::http::response<boost::beast::http::string_body> plainTextResponse(
    boost::beast::http::status status, std::string body) {
  boost::beast::http::response<boost::beast::http::string_body> response{status, 11};
  response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

}  // namespace tesslin
