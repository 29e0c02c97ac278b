#pragma once
// How many connections a segmented download aims for while connections are lost and come back.
// A connection that ends with a transient error while others go on lowers the aim to those
// left. The aim goes back to all that are wanted at once when bytes come again after a quiet
// spell (a link that was lost is back), else after a wait that doubles each time the
// connections taken back are lost again soon: up to 8 s after failures of the link, up to 64 s
// after a server's refusals (503, 429), so a server that allows fewer connections is asked
// again now and then rather than all the time.
//
// Beside it, why nothing arrives: the last failure of a connection since bytes last came, or
// that none came for a while.
//
// Thread affinity: the driver's task only.

#include "core/async/clock.hpp"
#include "core/errors/download_error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::core {

// What to say of `quiet` without bytes when no failure names the reason: nothing for a short
// spell, then how long none came.
std::optional<std::string> quiet_problem(Duration quiet);

class ConnectionAim {
  public:
    ConnectionAim(std::uint64_t wanted, SteadyTime now);

    std::uint64_t target() const { return target_; }

    // A connection ended with the transient `error`; `left` connections go on.
    void dropped(const DownloadError& error, std::uint64_t left, SteadyTime now);
    // A connection failed and tries again (or gave up): the failure explains a quiet spell.
    void failed(const DownloadError& error);
    // At each look at the byte count: whether it grew since the last look. True when the aim
    // went back up to what is wanted.
    bool look(bool bytes_came, SteadyTime now);

    // Why nothing arrives, when bytes have not come for a while or a connection failed since
    // they last came; none while they come.
    std::optional<std::string> problem(SteadyTime now) const;

  private:
    std::uint64_t wanted_;
    std::uint64_t target_;
    SteadyTime last_bytes_;
    std::optional<SteadyTime> back_at_;      // when the aim goes back up, once lowered
    std::optional<SteadyTime> regained_at_;  // when it last went back up
    Duration wait_;
    std::optional<std::string> failure_;  // the last failure since bytes last came
};

}  // namespace quillmar::core
