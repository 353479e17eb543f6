/*
 * Generates a game client on disk whose sizes and generated bytes follow from the layout's seed.
 * generate_client turns the layout's groups into a flat list of files with fixed sizes, then
 * streams each through write_file or copy_program, which hash the bytes in the same pass that
 * writes the installed copies and the web transport. The hashes and sizes found there fill the
 * manifest's records, so the manifest is written after its files. The overlay for server 1 comes
 * last and uses the same writer. demo_layout and sized_layout only describe clients and touch no
 * disk.
 */
#include "tools/demo_client/demo_client.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "core/common/sha256.h"
#include "core/net/service_hosts.h"

namespace mirval::demo {
namespace {

namespace fs = std::filesystem;

// A piece of 1 MiB holds 256 whole blocks, so no block straddles two pieces and the alternation of
// blocks in write_file runs on unbroken from piece to piece.
constexpr std::size_t kPiece = 1 << 20;
constexpr std::size_t kBlock = 4096;

// Advances `state` by a fixed odd step and returns a scrambled copy of it. The caller's variable
// is the whole generator, so equal starting states give equal sequences with any standard library,
// which the standard distributions do not promise.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Mixes the text into the seed byte by byte, so the order of the bytes counts. A generated file's
// random stream thus depends on the seed and its own path alone: adding or reordering other files
// leaves it unchanged.
std::uint64_t seed_of(std::uint64_t seed, std::string_view text) {
  std::uint64_t state = seed;
  // Read as unsigned char, a byte above 127 changes the low eight bits only, whether or not plain
  // char is signed.
  for (unsigned char c : text) state = splitmix64(state) ^ c;
  return splitmix64(state);
}

// An output file that creates its missing parent folders, replaces what was there and turns stream
// failures into exceptions. Call close() after the last write: the stream's destructor would also
// close the file, but would swallow an error from the final flush.
class Output {
 public:
  explicit Output(const fs::path& path) {
    fs::create_directories(path.parent_path());
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (!out_) throw std::runtime_error("cannot create " + path.string());
    path_ = path;
  }
  void write(const void* data, std::size_t size) {
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out_) throw std::runtime_error("cannot write " + path_.string());
  }
  void close() {
    out_.close();
    if (!out_) throw std::runtime_error("cannot write " + path_.string());
  }

 private:
  std::ofstream out_;
  fs::path path_;
};

// One zstd frame in the making. The context carries the compressor's state from one feed() to the
// next, so a file's pieces must come in order, and the final one must have `last` set or the frame
// is never ended.
struct ZstdStream {
  ZstdStream() : context(ZSTD_createCCtx(), &ZSTD_freeCCtx) {
    if (!context) throw std::runtime_error("zstd context");
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3);
  }
  // Compresses `input` (the last piece when `last`) into `out`; gives the bytes written.
  std::uint64_t feed(std::string_view input, bool last, Output& out) {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    std::uint64_t written = 0;
    for (;;) {
      ZSTD_outBuffer buffer{scratch.data(), scratch.size(), 0};
      // ZSTD_e_continue may hold input back inside the context, so a call can take a whole piece
      // and write nothing. ZSTD_e_end flushes what was held back and closes the frame.
      const std::size_t left = ZSTD_compressStream2(context.get(), &buffer, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
      out.write(scratch.data(), buffer.pos);
      written += buffer.pos;
      // Before the last piece the return value is only a hint, so the loop ends when the input is
      // used up. For the last piece it tells how much is still to be flushed, and `scratch` may be
      // filled several times before it reaches 0.
      if (last ? left == 0 : in.pos == in.size) return written;
    }
  }
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context;
  std::vector<char> scratch = std::vector<char>(ZSTD_CStreamOutSize());
};

// What one pass over a file yields. The hash covers the original bytes, also when the transport is
// compressed.
struct Written {
  FileHash hash;
  // write_file leaves this at 0 when it has no transport to write; copy_program counts the
  // program's bytes either way.
  std::uint64_t transport_size = 0;
};

// Writes one file of `size` bytes to every path of `copies`, and its transport (the file
// itself, or its zstd frame) to `transport` when given.
Written write_file(std::uint64_t seed, std::uint64_t size, bool compressible, const std::vector<fs::path>& copies,
                   const std::optional<fs::path>& transport, bool compressed) {
  static constexpr std::string_view phrase = "MIRVAL demo client data, good for compression. ";
  std::vector<std::unique_ptr<Output>> outputs;
  for (const fs::path& path : copies) outputs.push_back(std::make_unique<Output>(path));
  std::unique_ptr<Output> transport_out;
  std::optional<ZstdStream> zstd;
  if (transport) {
    transport_out = std::make_unique<Output>(*transport);
    if (compressed) zstd.emplace();
  }
  std::string piece(kPiece, '\0');
  Sha256 hash;
  Written written;
  std::uint64_t state = seed;
  std::uint64_t done = 0;
  std::uint64_t block_number = 0;
  // Runs once even for size 0, so an empty file still gets its hash and, when compressed, a
  // complete empty frame.
  do {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - done));
    // Even blocks are random and odd ones repeat the phrase, which is why zstd gets a compressible
    // file down to about half. With 10,000 bytes, block 0 is random, block 1 is text and the last
    // 1,808 bytes are random again; a file of up to 4,096 bytes is random throughout.
    for (std::size_t at = 0; at < n; at += kBlock, ++block_number) {
      const std::size_t length = std::min(kBlock, n - at);
      char* block = piece.data() + at;
      if (compressible && block_number % 2 == 1) {
        for (std::size_t i = 0; i < length; ++i) block[i] = phrase[(at + i) % phrase.size()];
      } else {
        for (std::size_t i = 0; i < length; i += 8) {
          const std::uint64_t value = splitmix64(state);
          // The last value is cut to fit: a block of 900 bytes takes 112 full values and 4 bytes
          // of one more.
          std::memcpy(block + i, &value, std::min<std::size_t>(8, length - i));
        }
      }
    }
    const std::string_view bytes(piece.data(), n);
    hash.update(bytes);
    for (auto& out : outputs) out->write(bytes.data(), bytes.size());
    // Must come before the feed below, where done == size marks the last piece and ends the frame.
    done += n;
    if (zstd) {
      written.transport_size += zstd->feed(bytes, done == size, *transport_out);
    } else if (transport_out) {
      transport_out->write(bytes.data(), bytes.size());
      written.transport_size += n;
    }
  } while (done < size);
  for (auto& out : outputs) out->close();
  if (transport_out) transport_out->close();
  written.hash = hash.finish();
  return written;
}

// Copies a given program to every path of `copies` (runnable, as the installer creates a
// client's ".exe" files) and as its own transport.
Written copy_program(const fs::path& program, const std::vector<fs::path>& copies,
                     const std::optional<fs::path>& transport) {
  std::ifstream in(program, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + program.string());
  std::vector<std::unique_ptr<Output>> outputs;
  for (const fs::path& path : copies) outputs.push_back(std::make_unique<Output>(path));
  if (transport) outputs.push_back(std::make_unique<Output>(*transport));
  Sha256 hash;
  Written written;
  std::string piece(kPiece, '\0');
  // A short read sets the stream's fail state although it delivered bytes, so gcount() decides
  // whether the tail is still to be handled. A program of 2.5 MiB gives two full pieces, then half
  // a piece, then a read of 0 bytes that ends the loop.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const std::string_view bytes(piece.data(), static_cast<std::size_t>(in.gcount()));
    hash.update(bytes);
    for (auto& out : outputs) out->write(bytes.data(), bytes.size());
    written.transport_size += bytes.size();
  }
  // Reaching the end sets only the eof and fail bits; the bad bit means that reading itself broke
  // off, and the copies would be cut short.
  if (in.bad()) throw std::runtime_error("cannot read " + program.string());
  for (auto& out : outputs) out->close();
  for (const fs::path& path : copies) {
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  written.hash = hash.finish();
  return written;
}

// Escapes text for use between XML tags. Quotes stay as they are, so the result does not suit
// attribute values. UTF-8 passes through unchanged, as none of its multi-byte sequences contains
// these three characters.
std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One "file" record; the service writes Windows separators, and gives the compression
// either by name or, in older records, by the "compressed" flag.
std::string file_record(const FileEntry& e, std::string_view indent, bool flag_form) {
  std::string path = e.path;
  std::ranges::replace(path, '/', '\\');
  std::string compression = e.compression == Compression::Zstd ? "zstd" : "none";
  // `flag_form` matters for zstd entries only; an uncompressed entry always names its compression
  // as "none".
  std::string compression_field = flag_form && e.compression == Compression::Zstd
                                      ? "<compressed>true</compressed>"
                                      : fmt::format("<compression>{}</compression>", compression);
  return fmt::format(
      "{0}<file>\n{0}  <path>{1}</path>\n{0}  <hash>{2}</hash>\n{0}  <original_size>{3}</original_size>\n"
      "{0}  <compressed_size>{4}</compressed_size>\n{0}  <url>{5}</url>\n{0}  {6}\n{0}  <status>{7}</status>\n"
      "{0}  <critical>{8}</critical>\n{0}  <existence_only>{9}</existence_only>\n{0}</file>\n",
      indent, xml_text(path), e.hash, e.original_size, e.compressed_size, xml_text(e.url), compression_field,
      xml_text(e.status), e.critical, e.existence_only);
}

void write_text(const fs::path& path, std::string_view text) {
  Output out(path);
  out.write(text.data(), text.size());
  out.close();
}

// A file whose path and size are settled before any content is made.
struct Planned {
  std::string path;
  std::uint64_t size;
  bool critical;
  bool compressed;
  bool existence_only;
};

}  // namespace

// `relative` goes into the URL as it stands, without percent-encoding, so it must already be fit
// for one.
std::string client_file_url(std::string_view relative) {
  return net::service_url(fmt::format("/client/files/{}", relative));
}

GeneratedClient generate_client(const ClientLayout& layout, const GenerateOptions& options) {
  // One sequence supplies all the sizes in turn. A file with equal bounds also draws from it, so
  // adding a group or changing a count shifts the sizes of the groups after it.
  std::uint64_t sizes = layout.seed;
  std::vector<Planned> planned;
  for (const FileGroup& group : layout.groups) {
    // Files are listed folder by folder, as a client's manifest lists them.
    const std::size_t per_folder = (group.count + group.folders - 1) / std::max<std::size_t>(group.folders, 1);
    for (std::size_t i = 0; i < group.count; ++i) {
      // Both bounds can occur, hence the + 1. `max_size` must not be below `min_size`, as the
      // subtraction is unsigned.
      const std::uint64_t span = group.max_size - group.min_size + 1;
      planned.push_back(Planned{fmt::format(fmt::runtime(group.name_format), i / per_folder, i),
                                group.min_size + splitmix64(sizes) % span, group.critical, group.compressed,
                                group.existence_only});
    }
  }
  if (layout.overlay) {
    planned.push_back(Planned{"system/server.dat", 20'000, false, false, false});
    planned.push_back(Planned{"system/sorrel.dat", 12'000, false, false, false});
  }
  // These two profiles get the client as server 1's overlay leaves it; any other value gets the
  // baseline.
  const bool profile_one = layout.overlay && (options.profile == "1" || options.profile == "26");

  // Emptied first, so that no file of an earlier run remains beside the new ones. In the site's
  // folder only "client" is removed.
  fs::remove_all(options.client);
  fs::create_directories(options.client);
  std::optional<fs::path> files_root;
  if (options.site) {
    fs::remove_all(*options.site / "client");
    files_root = *options.site / "client/files";
  }

  GeneratedClient generated;
  for (std::size_t index = 0; index < planned.size(); ++index) {
    const Planned& p = planned[index];
    // The baseline versions of these two stay out of such a client, yet are still generated, as
    // the manifest needs their hashes and the site their transports.
    const bool replaced_for_profile = profile_one && (p.path == "system/server.dat" || p.path == "system/sorrel.dat");
    std::vector<fs::path> copies;
    if (!replaced_for_profile) copies.push_back(options.client / p.path);
    // The suffix belongs to the transport and its URL; the installed copy and the manifest's path
    // keep the plain name.
    const std::string relative = p.compressed ? p.path + ".zst" : p.path;
    std::optional<fs::path> transport;
    if (files_root) transport = *files_root / relative;
    // copy_program passes the bytes on unchanged, so it cannot serve an entry that is to travel
    // compressed.
    const bool program = options.game_program && p.path == kGameProgramPath && !p.compressed;
    Written written = program ? copy_program(*options.game_program, copies, transport)
                              : write_file(seed_of(layout.seed, p.path), p.size, layout.compressible, copies,
                                           transport, p.compressed);
    // A real program has its own size, known only once it is copied; the planned one is dropped.
    const std::uint64_t size = program ? written.transport_size : p.size;
    FileEntry entry;
    entry.path = p.path;
    entry.hash = written.hash;
    entry.original_size = size;
    entry.compressed_size = p.compressed ? written.transport_size : size;
    entry.url = client_file_url(relative);
    entry.compression = p.compressed ? Compression::Zstd : Compression::None;
    entry.status = "UPDATED";
    entry.critical = p.critical;
    entry.existence_only = p.existence_only;
    if (!replaced_for_profile) generated.client_bytes += size;
    generated.transport_bytes += entry.compressed_size;
    generated.files.push_back(std::move(entry));
  }

  std::string manifest = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patch version=\"1.0.42\" date=\"2026-12-13\">\n  <files>\n";
  bool flag_form = false;
  for (const FileEntry& entry : generated.files) {
    // Flips at each zstd entry, so the first uses the flag, the second the name and so on, and a
    // reader of the manifest meets both forms.
    if (entry.compression == Compression::Zstd) flag_form = !flag_form;
    manifest += file_record(entry, "    ", flag_form);
  }
  manifest += "  </files>\n</patch>\n";
  generated.manifest = options.site ? *options.site / "client/manifest.xml" : options.manifest_file;
  write_text(generated.manifest, manifest);

  if (options.site && !layout.overlay) {
    // The service always publishes its overlay; without one it names the baseline only.
    generated.overlay = *options.site / "client/files/servers.xml";
    write_text(*generated.overlay, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<servers baseline=\"2\">\n</servers>\n");
  }
  if (layout.overlay && options.site) {
    std::string overlay = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<servers baseline=\"2\">\n  <server id=\"1\">\n";
    // These entries belong to the overlay alone: they do not join generated.files or
    // transport_bytes, and count in client_bytes only when installed.
    for (auto [path, size] : {std::pair<std::string_view, std::uint64_t>{"system/server.dat", 24'000},
                              std::pair<std::string_view, std::uint64_t>{"system/camber.dat", 16'000}}) {
      const std::string relative = fmt::format("servers/1/{}", path);
      std::vector<fs::path> copies;
      if (profile_one) copies.push_back(options.client / path);
      // The seed is shifted by one because "system/server.dat" is also a baseline path; with the
      // same seed both versions would start with the same bytes. Their transports are kept apart
      // by the "servers/1/" prefix.
      Written written = write_file(seed_of(layout.seed + 1, path), size, layout.compressible, copies,
                                   *files_root / relative, false);
      FileEntry entry;
      entry.path = std::string(path);
      entry.hash = written.hash;
      entry.original_size = size;
      entry.compressed_size = size;
      entry.url = client_file_url(relative);
      entry.status = "UPDATED";
      if (profile_one) generated.client_bytes += size;
      overlay += file_record(entry, "    ", false);
    }
    overlay += "    <remove>system\\sorrel.dat</remove>\n  </server>\n</servers>\n";
    generated.overlay = *options.site / "client/files/servers.xml";
    write_text(*generated.overlay, overlay);
  }
  return generated;
}

ClientLayout demo_layout() {
  ClientLayout layout;
  layout.seed = 20261213;
  layout.overlay = true;
  // The fields are name, count, folders, smallest and largest size, critical, compressed,
  // existence_only. The groups give 295 files, and the overlay option adds two more to the
  // manifest.
  layout.groups = {
      {"system/l2.exe", 1, 1, 6 << 20, 6 << 20, true, false, false},
      {"system/engine.dll", 1, 1, 3 << 20, 3 << 20, true, true, false},
      {"system/defaults.ini", 1, 1, 900, 900, false, false, true},
      {"system/data_{1:03}.dat", 40, 1, 4096, 64000, true, false, false},
      {"textures/set_{0:02}/tex_{1:03}.utx", 120, 12, 16384, 220000, false, true, false},
      {"maps/{0:02}/map_{1:03}.unr", 60, 6, 65536, 460000, false, false, false},
      {"music/track_{1:02}.ogg", 40, 1, 200000, 1000000, false, false, false},
      {"sounds/fx_{1:02}.uax", 30, 1, 8192, 58000, false, true, false},
      {"animations/pack_{1}.ukx", 2, 1, 12 << 20, 14 << 20, false, true, false},
  };
  return layout;
}

ClientLayout sized_layout(std::uint64_t total_bytes, std::size_t small_files, std::size_t large_files,
                          bool compressed) {
  ClientLayout layout;
  layout.seed = 7;
  layout.compressible = compressed;
  const std::uint64_t half = total_bytes / 2;
  const std::uint64_t large = large_files ? std::max<std::uint64_t>(half / large_files, 1) : 0;
  // At least 2, so that the lower bound small / 2 below is not 0.
  const std::uint64_t small = small_files ? std::max<std::uint64_t>(half / small_files, 2) : 0;
  // This 1 MiB program comes on top of `total_bytes`.
  layout.groups.push_back({"system/l2.exe", 1, 1, 1 << 20, 1 << 20, true, false, false});
  if (large_files) layout.groups.push_back({"data/large_{1:02}.pak", large_files, 1, large, large, false, compressed, false});
  if (small_files) {
    // Sizes spread evenly around the mean. For 1,000,000,000 bytes in 1,000 small files the mean
    // is 500,000, the range 250,000 to 750,000, and 11 folders take up to 91 files each.
    layout.groups.push_back({"data/set_{0:03}/file_{1:06}.dat", small_files, small_files / 100 + 1, small / 2,
                             small + small / 2, false, compressed, false});
  }
  return layout;
}

}  // namespace mirval::demo
