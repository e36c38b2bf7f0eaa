// The libcurl side of the API client: one process-wide transport that every
// ApiClient shares, and the running of one exchange on it.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "zavo_api/client.hpp"
#include "zavo_core/text.hpp"

namespace zavo_api::client {

// Header names are ASCII; they are folded to lower case.
using zavo_core::text::ascii_lower;

class Transport {
 public:
  // The one transport of the process, set up on first use. Fails with
  // Network when libcurl cannot be initialised.
  [[nodiscard]] static Result<std::shared_ptr<Transport>> shared();

  struct Outcome {
    ReplyHead head;
    // The body, unless a successful reply's body went into the sink: at
    // most the request's reply bound for a success, the first
    // Limits::max_error_body bytes of an error reply.
    std::string body;
    // Why the body stopped short after the head had arrived.
    std::optional<zavo_core::error::Error> body_error;
  };

  // Runs one exchange. With a sink, the body of a 200-399 reply goes into it
  // and the stall limit applies; otherwise the request's own time limit.
  // Fails when no complete head arrived, when the exchange was abandoned, a
  // success body outgrew its bound or the sink failed; a failure while the
  // body arrives is handed back in `body_error` with the head.
  [[nodiscard]] Result<Outcome> perform(const Request& request, const Limits& limits,
                                        const BodySink* sink, std::stop_token stop);

  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  struct State;

 private:
  Transport() = default;
  std::unique_ptr<State> state_;
};

}  // namespace zavo_api::client
