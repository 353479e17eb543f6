/*
 * Matches free-form error text against known fragments, without regard to ASCII case, to get a
 * class number and a title. Text that fits no class keeps kind 0 and is shown whole behind a
 * general prefix, so its detail is not lost.
 */
#include "core/net/network_error.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/common/ascii_case.h"
#include "core/common/unicode.h"

namespace mirval::net {
namespace {

struct ErrorClass {
  std::uint8_t kind;
  // Only a view of an array that lives as long as the static table; an entry copied out of the
  // table still points into it.
  std::initializer_list<std::string_view> patterns;
  std::string_view title;
};

// Tested in this order: the first class with a match wins, so a text naming both a failed
// name lookup and a time-out is a lookup failure.
const std::array<ErrorClass, 6> error_classes{{
    {1,
     {"ENOTFOUND", "getaddrinfo", "dns error", "failed to lookup address", "no such host",
      "Name or service not known"},
     "Не удалось подключиться к серверу обновлений. Проверьте интернет-соединение."},
    {2, {"ECONNRESET", "socket hang up", "connection reset"}, "Соединение с сервером было сброшено."},
    {3, {"ECONNREFUSED", "connection refused", "actively refused"}, "Сервер обновлений временно недоступен."},
    {4, {"ETIMEDOUT", "timeout", "timed out", "deadline exceeded"}, "Превышено время ожидания ответа от сервера."},
    {5, {"SSL", "TLS", "certificate", "handshake", "peer certificate"}, "Ошибка защищённого соединения."},
    {6, {"ENETUNREACH", "EHOSTUNREACH", "network unreachable", "host unreachable"}, "Сеть недоступна."},
}};

}  // namespace

// An empty list matches nothing, but an empty pattern would match every text.
bool contains_ignore_case(std::string_view text, std::initializer_list<std::string_view> patterns) {
  const std::string haystack = ascii_lowercase(text);
  return std::ranges::any_of(patterns, [&](std::string_view pattern) {
    return haystack.find(ascii_lowercase(pattern)) != std::string::npos;
  });
}

NetworkErrorInfo classify_network_error(std::string_view text) {
  if (trim_white_space(text).empty()) return NetworkErrorInfo(0, "Ошибка сети: Неизвестная ошибка");
  for (const ErrorClass& error_class : error_classes) {
    // Table order decides here: "TLS handshake timed out" fits classes 4 and 5 and comes back as
    // 4, a time-out.
    if (contains_ignore_case(text, error_class.patterns)) return NetworkErrorInfo(error_class.kind, error_class.title);
  }
  return NetworkErrorInfo(0, fmt::format("Ошибка сети: {}", text));
}

std::string network_error_title(std::string_view text) { return classify_network_error(text).title; }

}  // namespace mirval::net
