#pragma once

// What the launcher and its body worker say to each other over the worker's standard input
// and output. Every message is a frame: its length as four bytes, least significant first,
// then that many bytes. The worker first sends `kBodyWorkerHello`; then, for each request
// (an optional title and a body), one answer (the rendered body). The launcher reads the
// worker's frames as untrusted input: a length over its limit, a field that runs past its
// frame, a range outside its text or bytes left over refuse the answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/update_body.h"

namespace mirval::app {

// The command-line argument that makes the launcher's program a body worker.
inline constexpr std::string_view kBodyWorkerArgument = "--render-bodies";
// The environment variable that gives the worker the process id of the launcher that
// started it: a worker whose parent is already another process ends at once.
inline constexpr std::string_view kBodyWorkerOwnerVariable = "MIRVAL_BODY_WORKER_OWNER";
// The worker's first frame, naming the protocol and its version.
inline constexpr std::string_view kBodyWorkerHello = "mirval-body-worker/1";
// The longest request the worker reads: many times the page limit of a mebibyte.
inline constexpr std::size_t kMaxBodyRequestBytes = std::size_t{16} << 20;

// The longest answer the launcher reads for a body of `body_bytes`: the rendering of a
// byte grows to at most a few bytes (a NUL character is shown as three, and each piece
// carries its ranges), with room for the blocks' fixed fields.
std::size_t max_body_answer_bytes(std::size_t body_bytes);

// A frame's four length bytes, then the payload.
std::string frame(std::string_view payload);
// The payload length a frame's first four bytes give.
std::uint32_t frame_length(std::string_view header);
inline constexpr std::size_t kFrameHeaderBytes = 4;

struct BodyRequest {
  std::optional<std::string> title;
  std::string body;
};
std::string encode_body_request(std::optional<std::string_view> title, std::string_view body);
std::optional<BodyRequest> decode_body_request(std::string_view payload);

std::string encode_update_body(const UpdateBody& body);
// The rendered body of an answer, or none when the answer is malformed in any way.
std::optional<UpdateBody> decode_update_body(std::string_view payload);

}  // namespace mirval::app
