#pragma once
// The first look at a product after the agent started: its state lives in
// memory only, so the first reader decides whether it is installed and up
// to date and creates the entry. Installed manifest ids that differ from
// the registry's active ones make it out_of_date at once; ids that match
// are confirmed by a background check before up_to_date is believed (an
// install that needs a repair must not show as current). A failed check
// keeps up_to_date for failures that say nothing about the install (busy
// worker, registry or download unreachable, locked file or database,
// cancellation) and gives out_of_date for the rest.
//
// Seeds of one product run one after another under its seed lock; once a
// product has a state entry (made here or by any route) later seeds do
// nothing, and an entry made meanwhile always wins over the seed's.

#include <memory>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/coded_error.hpp"
#include "duskline/operations/patch/context.hpp"
#include "duskline/patch_state/product_state.hpp"
#include "runtime/uuid.hpp"

namespace duskline::startup_seed {

inline constexpr std::string_view kTarget = "duskline::api::handlers::startup_seed";

// The status kept when the confirming check failed with `code`.
patch_state::ProductStatus fallback_status(errors::ErrorCode code);

// Never fails: every failure inside ends in a status.
boost::asio::awaitable<void> run(operations::patch::PatchContext context, runtime::Uuid product_id);

}  // namespace duskline::startup_seed
