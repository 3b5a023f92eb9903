#pragma once
// The download-estimate backfill: after an install or a change of the
// module selection the product is out of date without an estimate; a
// background check, run whenever the patcher worker has nothing else to do,
// fills it in. One task per product (the state's in-flight set): a spawn
// while one runs does nothing. The task gives way to real work: it waits
// while the worker is busy or runs a background download, retries after a
// check that was preempted or refused, and drops a result when the
// product's state generation moved (a newer change) or the product is no
// longer out of date without estimate and error. Other failures end it
// quietly (DEBUG); no error reaches a client.

#include <boost/asio/any_io_executor.hpp>

#include <optional>

#include "duskline/download_estimate_backfill/startup_preparation.hpp"
#include "duskline/operations/patch/context.hpp"
#include "runtime/uuid.hpp"

namespace duskline::download_estimate_backfill {

inline constexpr std::string_view kTarget = "duskline::download_estimate_backfill";

// Returns at once; the task runs on `executor`. A start-up preparation is
// used by the task's first attempt when it is still valid (the state
// generation and registry token of its start), and aborted otherwise or
// when a task for the product already runs.
void spawn(boost::asio::any_io_executor executor, operations::patch::PatchContext context, runtime::Uuid product_id,
           std::optional<startup_preparation::StartupPreparation> preparation = std::nullopt);

// spawn when the product is out of date without estimate and error, unless
// its last backfill failed under the same state generation and registry
// token (reads of the state call this: they must not start a check that
// fails the same way at every read); the preparation is aborted otherwise.
void spawn_if_estimate_missing(boost::asio::any_io_executor executor, operations::patch::PatchContext context,
                               runtime::Uuid product_id, std::optional<startup_preparation::StartupPreparation> preparation);

}  // namespace duskline::download_estimate_backfill
