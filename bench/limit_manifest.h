#pragma once

// The manifest at its limits, shared by the in-process and the whole-process benchmarks.

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/client_files/xml_record_reader.h"

namespace mirval {

inline constexpr std::size_t kRecords = kMaxFileRecords;

inline std::string hex_digest(std::size_t i) {
  std::string hash = fmt::format("{:016x}", i * 0x9E3779B97F4A7C15ull);
  while (hash.size() < 64) hash += hash;
  return hash.substr(0, 64);
}

// A manifest of the most records allowed, as the service writes them, near 32 MiB; every
// fiftieth path is Cyrillic so the Unicode lower-casing is exercised.
inline const std::string& manifest_document() {
  static const std::string document = [] {
    std::string out;
    out.reserve(kMaxXmlDocumentBytes);
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<patch version=\"1.0.2026\" date=\"2026-12-01\">\n<files>\n";
    out += "<file><path>system/l2.exe</path></file>\n";
    for (std::size_t i = 1; i < kRecords; ++i) {
      const std::string_view folder = i % 50 == 0 ? "Текстуры" : (i < 2000 ? "system" : "data");
      out += fmt::format(
          "<file><path>{}\\d{}\\F{}.dat</path><hash>{}</hash><original_size>{}</original_size></file>\n",
          folder, i % 97, i, hex_digest(i), 1000 + i * 37);
    }
    out += "</files>\n</patch>\n";
    if (out.size() > kMaxXmlDocumentBytes) throw std::runtime_error("generated manifest exceeds 32 MiB");
    return out;
  }();
  return document;
}

}  // namespace mirval
