#pragma once

#include <span>
#include <string>

#include "updater/handoff.h"
#include "updater/http_client.h"
#include "updater/package_download.h"

namespace mirval::updater {

// What the program entry works with besides its arguments: the standard streams, the
// HTTPS client and the replacement of the installed launcher.
struct UpdaterEnvironment {
  HandoffStreams streams;
  int error_fd = 2;
  HttpClientFactory make_http_client;
  LauncherReplacer replace_launcher;
};

// The program entry: chooses the mode from the arguments (program path removed), runs it
// and reports. Gives the exit code: 0 after help, an up-to-date answer or a completed
// update, 1 after any failure, a rejected command line included.
int run_updater_main(std::span<const std::string> args, const UpdaterEnvironment& environment);

// Cuts an error text to its first 1000 characters (not bytes); any byte sequence that is
// not UTF-8 becomes U+FFFD so that the text always serialises.
std::string status_error_text(std::string_view text);

}  // namespace mirval::updater
