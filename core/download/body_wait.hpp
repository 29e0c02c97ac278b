#pragma once
// Waiting for the next piece of a response body with the data deadline and a stop token.
// Engine runtime only.

#include "core/async/cancellation.hpp"
#include "core/async/clock.hpp"
#include "core/http/http_client.hpp"

#include <asio/awaitable.hpp>

namespace quillmar::core {

enum class BodyWait {
    Ready,     // at least the wanted amount arrived, or the body ended or failed
    Stopped,   // the token fired
    TimedOut,  // nothing arrived for the whole deadline
};

// Waits until `min_bytes` of body are buffered (or the body ended or failed). The deadline is
// counted from the start of the wait and restarts with every byte that arrives, so a slow but
// steady body never times out while waiting for a large piece.
asio::awaitable<BodyWait> wait_for_body(HttpResponse& response, std::size_t min_bytes,
                                        Duration deadline, CancellationToken token);

}  // namespace quillmar::core
