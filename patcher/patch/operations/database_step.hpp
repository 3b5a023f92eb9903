#pragma once
// The patch operation's database step over load_database: a database file
// is deleted and created again only when it cannot be read as a database
// (not a database, corrupt, another application's file). A locked file, a
// full disk or any other failure is returned as an error and the file stays
// as it is. A journal left by an interrupted run is rolled back by SQLite
// when the file is opened.

#include <filesystem>
#include <memory>

#include <utility>  // before the asio headers, which use std::exchange

#include <boost/asio/awaitable.hpp>

#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/events/event_emitter.hpp"
#include "patcher/patch/operations/patcher_config.hpp"

namespace patcher::patch::updater {

// Whether an open failure means the file is unreadable as a database.
bool is_unreadable_database(const PatcherError& error);

boost::asio::awaitable<PatcherResult<std::shared_ptr<database::PatchDatabase>>> load_patch_database(
    std::filesystem::path path, bool allow_recreate, const PatcherConfig& config,
    std::shared_ptr<::patcher::events::EventEmitter> emitter, runtime::BlockingPool& blocking,
    runtime::CancellationToken token);

}  // namespace patcher::patch::updater
