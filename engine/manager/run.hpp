#pragma once
// The run task of one started download: awaits its attempt while copying progress into the
// record, post-processes a finished file (remux of HLS .ts files, mark of the web), records the
// outcome, arms an automatic retry, pumps the queue and fires the when-done action.
//
// Engine runtime: one task per running download; every state change under `state`.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "core/download/download_types.hpp"
#include "engine/manager/attempt.hpp"

namespace quillmar::engine {

class Manager;

// Test seam: called on a completed run's task when its attempt has ended ("ended") and when its
// finished file has been looked at and marked ("marked"), both before anything of the outcome is
// recorded.
using FinishStepHook = void (*)(std::string_view step);
extern FinishStepHook finish_step_hook;

asio::awaitable<void> run_download(std::shared_ptr<Manager> manager, std::int64_t id,
                                   DownloadKind kind, Attempt attempt,
                                   core::ProgressReceiver progress, core::CancellationToken token);

// One progress report into the record and the speed sample; notifies unless the download was
// removed.
void apply_progress(Manager& manager, std::int64_t id, const core::DownloadProgress& progress);

// Reserves `name` in the download's folder for a run whose file name changed while it ran, as
// adding a download reserves its name: true when no other download and no file there has it;
// the record then carries it. Any thread; takes `state`.
bool claim_file_name(Manager& manager, std::int64_t id, const std::string& name);

// Fires the armed when-done action once when nothing runs, nothing waits for a retry and
// nothing is queued.
void check_when_done(Manager& manager);

}  // namespace quillmar::engine
