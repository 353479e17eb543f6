// The demo check: generates a demo client folder with its "manifest.xml", damages a few
// files the way players' clients get damaged, then runs a full check of every file,
// saves the verified-files cache and checks once more with the cache's help.
//
//   demo_check <work folder>
//
// The entries come straight from the generator; the folder's "manifest.xml" lists the
// same files for the manifest reader.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/client_files/file_check.h"
#include "core/client_files/free_space.h"
#include "core/client_files/verified_cache.h"
#include "core/common/sha256.h"

namespace {

namespace fs = std::filesystem;
using namespace mirval;

struct Generated {
  std::vector<FileEntry> entries;
  std::uint64_t bytes = 0;
};

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A client of a few hundred files in the folders a game client has.
Generated generate_client(const fs::path& client) {
  std::mt19937_64 random(20261213);
  Generated generated;
  auto add = [&](std::string path, std::size_t size, bool critical) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(random() & 0xFF);
    write_bytes(client / path, content);
    FileEntry entry;
    entry.path = std::move(path);
    entry.hash = sha256_hex(content);
    entry.original_size = size;
    entry.compressed_size = size;
    entry.url = "https://files.example/client/files/" + entry.path;
    entry.status = "UPDATED";
    entry.critical = critical;
    generated.bytes += size;
    generated.entries.push_back(std::move(entry));
  };
  add("system/l2.exe", 6 << 20, true);
  add("system/engine.dll", 3 << 20, true);
  for (int i = 0; i < 40; ++i) add(fmt::format("system/data_{:03}.dat", i), 4096 + (random() % 60000), i < 10);
  for (int i = 0; i < 120; ++i) add(fmt::format("textures/set_{:02}/tex_{:03}.utx", i % 12, i), 16384 + random() % 200000, false);
  for (int i = 0; i < 60; ++i) add(fmt::format("maps/{:02}_{:02}.unr", 16 + i / 10, 10 + i % 10), 65536 + random() % 400000, false);
  for (int i = 0; i < 40; ++i) add(fmt::format("music/track_{:02}.ogg", i), 200000 + random() % 800000, false);
  for (int i = 0; i < 30; ++i) add(fmt::format("sounds/fx_{:02}.uax", i), 8192 + random() % 50000, false);

  // A file the player's client writes itself, and a folder that only has to exist.
  write_bytes(client / "system/user.ini", "[User]\nLanguage=ru\n");
  FileEntry user;
  user.path = "system/user.ini";
  user.status = "USER";
  generated.entries.push_back(user);
  write_bytes(client / "screenshot/readme.txt", "screenshots go here\n");
  FileEntry existence;
  existence.path = "screenshot/readme.txt";
  existence.status = "KEEP";
  existence.existence_only = true;
  generated.entries.push_back(existence);
  return generated;
}

void write_manifest(const fs::path& path, const std::vector<FileEntry>& entries) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patch version=\"1.0.42\" date=\"2026-12-13\">\n  <files>\n";
  for (const FileEntry& e : entries) {
    std::string path_text = e.path;
    for (char& c : path_text) {
      if (c == '/') c = '\\';  // the service writes Windows separators
    }
    xml += fmt::format(
        "    <file>\n      <path>{}</path>\n      <hash>{}</hash>\n      <original_size>{}</original_size>\n"
        "      <compressed_size>{}</compressed_size>\n      <url>{}</url>\n      <compression>none</compression>\n"
        "      <status>{}</status>\n      <critical>{}</critical>\n      <existence_only>{}</existence_only>\n"
        "    </file>\n",
        xml_escaped(path_text), e.hash, e.original_size, e.compressed_size, xml_escaped(e.url), xml_escaped(e.status),
        e.critical, e.existence_only);
  }
  xml += "  </files>\n</patch>\n";
  write_bytes(path, xml);
}

// Damage of the kinds the check must tell apart.
void damage_client(const fs::path& client, std::vector<FileEntry>& entries) {
  fs::remove(client / "maps/16_12.unr");
  fs::remove(client / "music/track_07.ogg");
  fs::remove_all(client / "textures/set_11");
  fs::resize_file(client / "textures/set_03/tex_015.utx", 1000);
  {
    std::fstream file(client / "system/data_004.dat", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x5A');
  }
  fs::remove(client / "textures/set_05/tex_041.utx");
  fs::create_symlink(fs::absolute(client / "textures/set_05/tex_017.utx"), client / "textures/set_05/tex_041.utx");
  for (FileEntry& e : entries) {
    if (e.path == "maps/17_14.unr") e.hash.clear();  // the service forgot its digest
  }
}

struct Tally {
  std::size_t checked = 0;
  std::size_t broken = 0;
  std::vector<std::pair<std::string, CachedFile>> records;
  std::vector<FileEntry> to_repair;
};

Tally run_check(const fs::path& client, const std::vector<FileEntry>& entries, const LoadedCache& cache,
                bool print_problems) {
  std::atomic<bool> cancel = false;
  Tally tally;
  for (const FileEntry& entry : entries) {
    auto found = cache.records.find(entry.path);
    const CachedFile* cached = found == cache.records.end() ? nullptr : &found->second;
    FileCheckResult result = check_file_entry(client, entry, !cache.verified, false, cached, cancel);
    ++tally.checked;
    if (result.status == FileCheckStatus::Valid || result.status == FileCheckStatus::Skipped) {
      if (result.record) tally.records.emplace_back(entry.path, std::move(*result.record));
      continue;
    }
    ++tally.broken;
    tally.to_repair.push_back(entry);
    if (print_problems) fmt::print("  {}: {}\n", result.path, result.status);
  }
  return tally;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <work folder>\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const fs::path client = work / "client";
  const fs::path cache_dir = work / "data/cache";
  fs::remove_all(work);

  Generated generated = generate_client(client);
  write_manifest(work / "manifest.xml", generated.entries);
  fmt::print("Демо-клиент: {} (файлов: {}, {}), манифест: {}\n", client.string(), generated.entries.size(),
             size_text(generated.bytes), (work / "manifest.xml").string());
  damage_client(client, generated.entries);
  fmt::print("Для демонстрации клиент повреждён: файлы и папка удалены, файл укорочен, байт изменён,\n"
             "файл заменён ссылкой, у одной записи манифеста нет хэша.\n\n");

  auto cache = load_verified_cache(cache_dir, client, "1");
  if (!cache) {
    fmt::print(stderr, "{}\n", platform::io_error_text(cache.error()));
    return 1;
  }
  fmt::print("Полная проверка (кэш пуст, каждый файл читается целиком):\n");
  auto start = std::chrono::steady_clock::now();
  Tally full = run_check(client, generated.entries, *cache, true);
  double full_seconds = seconds_since(start);
  fmt::print("Проверено файлов: {}, в порядке: {}, требуют восстановления: {} ({:.2f} с)\n", full.checked,
             full.checked - full.broken, full.broken, full_seconds);

  if (auto saved = save_verified_cache(cache_dir, client, "1", true, full.records); !saved) {
    fmt::print(stderr, "Кэш не сохранён: {}\n", platform::io_error_text(saved.error()));
    return 1;
  }
  auto cache_path = cache_file_path(cache_dir, client, "1");
  fmt::print("Кэш проверенных файлов: {} (записей: {})\n\n", cache_path ? cache_path->string() : "?",
             full.records.size());

  auto reloaded = load_verified_cache(cache_dir, client, "1");
  if (!reloaded) {
    fmt::print(stderr, "{}\n", platform::io_error_text(reloaded.error()));
    return 1;
  }
  fmt::print("Повторная проверка с кэшем (неизменные файлы не читаются):\n");
  start = std::chrono::steady_clock::now();
  Tally quick = run_check(client, generated.entries, *reloaded, false);
  fmt::print("Проверено файлов: {}, в порядке: {}, требуют восстановления: {} ({:.2f} с)\n", quick.checked,
             quick.checked - quick.broken, quick.broken, seconds_since(start));

  const std::vector<FileEntry>& to_repair = full.to_repair;
  if (auto space = free_space_check(to_repair, client); !space) {
    fmt::print("{}\n", space.error());
  } else {
    fmt::print("Места на диске для восстановления достаточно (нужно около {})\n",
               size_text(estimate_install_space(to_repair, client)));
  }
  return 0;
}
