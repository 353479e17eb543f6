/*
 * Turns the routing text into a `net::HttpRouting` or an error text, stopping at the first fault.
 * The object's shape and the CA path are settled before the routes are walked, so no partly filled
 * routing is ever returned.
 */
#include <fmt/format.h>

#include "app/demo_routing.h"
#include "core/common/strict_json.h"

namespace mirval::app {

std::expected<net::HttpRouting, std::string> parse_demo_routing(std::string_view text) {
  auto json = parse_strict_json(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(std::string("the routing is not an object"));
  // Runs before the required fields are looked up, so a misspelt name is reported as unknown, not
  // as a missing field.
  for (const auto& [key, value] : json->items()) {
    if (key != "connect_to" && key != "ca_file") return std::unexpected(fmt::format("unknown field \"{}\"", key));
  }
  auto ca_file = require_string(*json, "ca_file");
  if (!ca_file) return std::unexpected(ca_file.error());
  if (ca_file->empty()) return std::unexpected(std::string("\"ca_file\" is empty"));
  auto routes = require_field(*json, "connect_to");
  if (!routes) return std::unexpected(routes.error());
  if (!(*routes)->is_array()) return std::unexpected(std::string("\"connect_to\" is not an array"));

  net::HttpRouting routing;
  routing.extra_ca_file = *ca_file;
  // An empty array passes: the result then has the extra CA and no routes.
  for (const Json& route : **routes) {
    // HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT, each part present.
    const std::string* entry = route.get_ptr<const std::string*>();
    bool well_formed = entry != nullptr;
    if (well_formed) {
      std::size_t parts = 0;
      std::size_t start = 0;
      while (well_formed) {
        const std::size_t colon = entry->find(':', start);
        const std::size_t end = colon == std::string::npos ? entry->size() : colon;
        // `npos` is the largest value, so a part without blanks passes; a trailing colon leaves
        // `start == end` and fails as an empty part.
        well_formed = end > start && entry->find_first_of(" \t\r\n", start) >= end;
        ++parts;
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
      well_formed = well_formed && parts == 4;
    }
    if (!well_formed) {
      // Only accepted entries are stored, so size plus one is the bad entry's place counted from
      // 1: one stored, entry 2 named.
      return std::unexpected(fmt::format("\"connect_to\" entry {} is not HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT",
                                         routing.connect_to.size() + 1));
    }
    routing.connect_to.push_back(*entry);
  }
  return routing;
}

}  // namespace mirval::app
