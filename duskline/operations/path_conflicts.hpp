#pragma once
// attribute: which install paths two or more modules of a product claim in
// a way that cannot coexist, read from the cached release manifests of the
// modules. A path listed as a file by two modules, or as a file by one and a
// directory by another, is a conflict; a directory shared by modules is not.
// Paths are compared with "\" as "/" and in their exact letter case.
//
// A module whose cached manifest is missing, unreadable, invalid or of
// another manifest id is left out after WARN "failed loading cached manifest
// while attributing path conflict" (target duskline::operations::path_conflicts);
// the others are still compared.

#include <optional>
#include <vector>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/operations/import_manifest.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/cancellation.hpp"

namespace duskline::operations::path_conflicts {

inline constexpr std::string_view kTarget = "duskline::operations::path_conflicts";

// The conflicts ordered by path bytes, each with its modules in id order;
// none when no path is claimed twice. Runs on `pool`; fails only when
// cancelled.
boost::asio::awaitable<errors::AgentResult<std::optional<std::vector<errors::PathConflictEntry>>>> attribute(
    runtime::BlockingPool& pool, runtime::CancellationToken token, std::vector<ImportedModule> entries);

}  // namespace duskline::operations::path_conflicts
