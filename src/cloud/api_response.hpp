// How the account client reads an answer: a success status is followed by
// the call's JSON record (anything else is a Transport "invalid json: "
// error); any other status becomes a ServerApiError from the status and the
// server's error body {error, message}, tested in the order 401, 503, 409,
// other. Used by every ServerApi call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/secret.hpp"
#include "cloud/server_api_error.hpp"
#include "http/http_client.hpp"
#include "runtime/asio.hpp"

namespace zentra::cloud {

// Answers larger than this are not the account server's.
inline constexpr std::size_t kApiBodyLimit = 4 * 1024 * 1024;

// The error an answer with a status outside 200-299 stands for, given its
// body bytes (invalid UTF-8 is replaced, an unreadable body is empty).
ServerApiError error_from_answer(std::uint16_t status, std::string_view body);

// A Transport error "invalid json: " followed by the client's text.
ServerApiError invalid_json(const http::HttpError& error);

template <class T>
using BodyDecoder = std::expected<T, base::JsonError> (*)(std::string_view);

template <class T>
asio::awaitable<std::expected<T, ServerApiError>> read_api_response(http::ResponseStream& answer,
                                                                    BodyDecoder<T> decode) {
  constexpr std::uint16_t kFirstSuccess = 200;
  constexpr std::uint16_t kLastSuccess = 299;
  const std::uint16_t status = answer.status();
  auto body = co_await answer.read_to_end(kApiBodyLimit);
  if (status < kFirstSuccess || status > kLastSuccess) {
    co_return std::unexpected(error_from_answer(status, body ? std::string_view(*body) : ""));
  }
  if (!body) co_return std::unexpected(invalid_json(body.error()));
  auto record = decode(*body);
  // Tickets and credentials live on only in their self-wiping records.
  base::secure_wipe(body->data(), body->size());
  if (!record) {
    co_return std::unexpected(invalid_json(http::HttpError::decode(record.error().message())));
  }
  co_return std::move(*record);
}

}  // namespace zentra::cloud
