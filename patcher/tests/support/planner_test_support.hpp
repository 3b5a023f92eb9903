/*
 * Lets plain synchronous tests run the planner's and database's coroutines to completion. The
 * builder collects chunks, directories and files and turns them into a reader; the harness fills a
 * database from an install model and drives the planner, both through run(), which pumps one
 * io_context until the result arrives. Add chunks before the files that use them, since a file's
 * size is summed from the chunks present at that moment.
 */
#pragma once
// Planner test fixture: builds manifests and installs in memory, writes an
// install into an in-memory patch database and runs the planner on it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "patcher/patch/database/patch_database.hpp"
#include "patcher/patch/planner/ids.hpp"
#include "patcher/patch/planner/planner.hpp"
#include "runtime/blocking_pool.hpp"
#include "testing/plan_tools/install_model.hpp"

namespace planner_test {

namespace asio = boost::asio;
namespace pp = patcher::patch;
using pp::planner::PatchPlan;

// Moves the awaited result into `out`, whose filled state is how run() sees that the work is done.
// `out` is held by reference and must outlive the coroutine.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::optional<T>& out) {
  out.emplace(co_await std::move(aw));
}

// A manifest under construction: one bundle holds every chunk.
struct ManifestBuilder {
  pp::Manifest manifest;

  ManifestBuilder() { manifest.bundles.push_back(pp::Bundle{1, 0, {}}); }
  ManifestBuilder& chunk(std::uint64_t id, std::int32_t size) {
    // The compressed size is made up but stays positive: size 100 gives 51, size 0 gives 1.
    manifest.bundles[0].chunks.push_back(pp::Chunk{static_cast<std::int64_t>(id), size / 2 + 1, size});
    return *this;
  }
  ManifestBuilder& dir(std::int64_t id, std::int64_t parent, std::string name) {
    manifest.directories.push_back(pp::Directory{id, parent, std::move(name)});
    return *this;
  }
  // Size from the chunk sizes.
  pp::File& file(std::string name, std::vector<std::uint64_t> chunks, std::int64_t directory = 0) {
    pp::File f;
    f.name = std::move(name);
    f.directory_id = directory;
    for (auto c : chunks) {
      f.chunk_ids.push_back(static_cast<std::int64_t>(c));
      // An id listed twice counts twice; an id with no chunk stays in the list but adds nothing to
      // the size.
      for (const auto& k : manifest.bundles[0].chunks) {
        if (k.id == static_cast<std::int64_t>(c)) {
          f.size += static_cast<std::uint64_t>(k.uncompressed_size);
          break;
        }
      }
    }
    // The returned reference points into the vector, so it is good only until the next file()
    // call, which may reallocate.
    manifest.files.push_back(std::move(f));
    return manifest.files.back();
  }
  std::shared_ptr<const pp::PatchManifestReader> reader() const {
    return std::make_shared<const pp::PatchManifestReader>(pp::PatchManifestReader::loaded({}, manifest));
  }
};

class PlannerHarness {
 public:
  template <class T>
  T run(asio::awaitable<T> aw) {
    std::optional<T> out;
    asio::co_spawn(io, store(std::move(aw), out), asio::detached);
    while (!out) {
      // Asio stops a context that has run out of work, which can happen while the result is still
      // pending elsewhere. Without the restart, later calls would return at once and run nothing.
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    io.restart();
    return std::move(*out);
  }

  // A fresh in-memory database holding `install`.
  std::shared_ptr<const pp::database::PatchDatabase> database(const plan_tools::MemInstall& install) {
    auto db = run(pp::database::PatchDatabase::OpenRead("", {}, pool));
    if (!db) {
      ADD_FAILURE() << db.error().to_string();
      return nullptr;
    }
    for (auto& row : plan_tools::file_rows(install)) {
      auto ok = run((*db)->UpdateFile(row));
      // A failed row is reported but does not end the loop, so the remaining rows are still
      // written.
      if (!ok) ADD_FAILURE() << ok.error().to_string();
    }
    auto chunks = plan_tools::chunk_rows(install);
    if (!chunks.empty()) {
      auto ok = run((*db)->UpdateFileChunks(std::move(chunks)));
      if (!ok) ADD_FAILURE() << ok.error().to_string();
    }
    return *db;
  }

  pp::PatcherResult<PatchPlan> plan(pp::planner::PatchPlanner& planner,
                                    pp::planner::PlanningInput input = pp::database::PlanningInputDatabase{},
                                    runtime::CancellationToken token = {}) {
    return run(pp::planner::generate_plan_with_inputs(std::move(input), planner, std::move(token)));
  }

  asio::io_context io;
  // Declared after `io`, so it is destroyed first, while the context still exists.
  runtime::BlockingPool pool{16};
};

// The innermost error text, or "<success>".
template <class R>
std::string innermost(const R& result) {
  return result ? std::string("<success>") : result.error().without_context().to_string();
}

}  // namespace planner_test
