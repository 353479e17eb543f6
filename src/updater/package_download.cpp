/*
 * Downloads an offered package, checks it against the feed and hands it to the replacement of the
 * launcher. The body is collected and checked in memory; the temporary file is created beforehand
 * but receives bytes only after length, digest and signature have matched. The download leaves its
 * result in the context's verified slot and the install step takes it from there, so each install
 * needs a successful download in the same context before it.
 */
#include "updater/package_download.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/common/sha256.h"
#include "core/common/uuid.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "updater/update_leftovers.h"
#include "updater/update_signature.h"

namespace mirval::updater {
namespace {

namespace fs = std::filesystem;

// Fetches and checks the package bytes; nothing here touches the disk.
UpdaterResult<std::unique_ptr<char[]>> fetch_checked_package(const UpdaterContext& context, const UpdateFeed& feed,
                                                            const ProgressCallback& progress,
                                                            const HttpClientFactory& make_client) {
  auto client = make_client();
  if (!client) return std::unexpected(client.error());
  // The feed's length and digest are compared with the body as received, so a compressed transfer
  // would not match; a server that encodes anyway is refused below.
  const HttpHeader identity[] = {{"Accept-Encoding", "identity"}};
  auto response = (*client)->get(feed.url, identity);
  if (!response) return std::unexpected(response.error());
  const HttpResponseHead& head = (*response)->head();
  if (head.status >= 400 && head.status <= 599) return std::unexpected(http_status_error(head.status, feed.url));
  if (head.content_encoding && *head.content_encoding != "identity") return fail("unexpected content encoding");
  // Catches what the error range above does not, for example 204 or 206, where the body would not
  // be the whole package.
  if (head.status != 200) return fail("invalid package response");
  if (head.content_length && *head.content_length != feed.size) return fail("invalid package response");

  // One byte more than announced is room enough to notice an oversized body.
  const std::uint64_t capacity = feed.size + 1;
  auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
  DownloadProgress tracker(feed.size);
  std::uint64_t received = 0;
  while (received < capacity) {
    // For a size of 300,000 the capacity is 300,001: the first read asks for 262,144 bytes and, if
    // that is filled, the next for 37,857. A body of the right length then ends with a read that
    // gives 0, while one extra byte trips the size check.
    std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(kPackageReadChunk, capacity - received));
    auto n = (*response)->read(std::as_writable_bytes(std::span(bytes.get() + received, ask)));
    if (!n) return fail_io(n.error());
    if (*n == 0) break;
    received += *n;
    if (received > feed.size) return fail("package is larger than the feed claims");
    if (auto percent = tracker.advance(received); percent && progress) progress(*percent);
  }
  std::string_view package(bytes.get(), received);
  // A body that ended early fails on its length, before any digest is computed.
  if (received != feed.size || sha256_hex(package) != feed.hash) return fail("package size or SHA-256 mismatch");
  if (auto verified = verify_update_signature(context.public_key_blob, package, feed); !verified) {
    return std::unexpected(verified.error());
  }
  return bytes;
}

}  // namespace

// With a size of 200, 1 byte gives 0 percent, which equals the initial last_ and is not reported;
// 3 bytes give 1 (300 / 200 rounded down) and 4 bytes give 2. A size of zero is answered early
// because it would be the divisor.
std::optional<std::uint8_t> DownloadProgress::advance(std::uint64_t received) {
  if (size_ == 0) return std::nullopt;
  auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(100, received * 100 / size_));
  if (percent == last_) return std::nullopt;
  last_ = percent;
  return percent;
}

UpdaterResult<fs::path> download_and_verify_package(UpdaterContext& context, const UpdateFeed& feed,
                                                    const ProgressCallback& progress,
                                                    const HttpClientFactory& make_client) {
  // Emptied first, so that a failure further down cannot leave an earlier package installable.
  context.clear_verified();
  auto newer = evaluate_update_feed(context.current_version, feed);
  if (!newer) return std::unexpected(newer.error());
  if (!*newer) return fail("update is not newer");

  auto id = random_uuid_hex();
  if (!id) return fail(id.error());
  const fs::path temp_path = context.install_dir / fmt::format(".launcher-update-{}.tmp", *id);
  platform::OpenOptions create;
  create.read = false;
  create.write = true;
  create.create_new = true;
  // Creating the file before the transfer lets an unwritable folder fail without downloading
  // anything.
  auto file = platform::File::open(temp_path, create);
  if (!file) return fail_io(file.error());
  auto hold = hold_package_file(temp_path);
  if (!hold) {
    *file = platform::File();
    (void)platform::remove_file(temp_path);
    return std::unexpected(hold.error());
  }
  context.package_hold = std::move(*hold);

  // Until the package is on disk and flushed, any failure removes the file again.
  auto stored = [&]() -> UpdaterResult<void> {
    auto bytes = fetch_checked_package(context, feed, progress, make_client);
    if (!bytes) return std::unexpected(bytes.error());
    // The buffer is one byte longer than the package, so the length to write comes from the feed,
    // which the received count was checked to equal.
    if (auto written = file->write_all(std::string_view(bytes->get(), feed.size)); !written) {
      return fail_io(written.error());
    }
    if (auto flushed = file->flush(); !flushed) return fail_io(flushed.error());
    if (auto closed = file->close(); !closed) return fail_io(closed.error());
    return {};
  }();
  if (!stored) {
    *file = platform::File();
    (void)platform::remove_file(temp_path);
    context.package_hold = platform::File();
    return std::unexpected(stored.error());
  }

  auto canonical = platform::canonical_path(temp_path);
  if (!canonical) return fail_io(canonical.error());
  // The stored path is canonical because install_verified_package compares canonical paths, which
  // lets it accept another spelling of the same path.
  context.store_verified(VerifiedPackage{*canonical, feed});
  return *canonical;
}

UpdaterResult<void> install_verified_package(UpdaterContext& context, const fs::path& package_path,
                                             const UpdateOptions& options, const UpdateFeed& feed,
                                             const LauncherReplacer& replace) {
  // The slot is emptied before the path is checked, so a wrong path also uses up the verification
  // and a new download is needed.
  auto verified = context.take_verified();
  if (!verified) return fail("package has not been verified by this updater");
  auto canonical = platform::canonical_path(package_path);
  if (!canonical) return fail_io(canonical.error());
  if (*canonical != verified->path) return fail("unverified package path");

  ReplacementRequest request;
  request.launcher_exe = context.launcher_exe;
  request.package_path = package_path;
  // The digest comes from the feed stored at verification, not from the feed argument of this
  // call.
  request.package_sha256 = verified->feed.hash;
  // Both pointers refer to the caller's objects, which the request does not own.
  request.options = &options;
  request.feed = &feed;
  if (auto replaced = replace(request); !replaced) return std::unexpected(replaced.error());

  // The new launcher is in place and confirmed; a package file that will not go away is
  // a stray file, not a failed update.
  if (auto removed = platform::remove_file(package_path); !removed) {
    std::string text = fmt::format("update succeeded but package cleanup failed: {}\n",
                                   platform::io_error_text(removed.error()));
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  return {};
}

}  // namespace mirval::updater
