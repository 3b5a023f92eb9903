/*
 * Brings a product's missing runtime dependencies onto the machine before its patch goes on.
 * ensure_product_dependencies runs three stages in order: discover lists what is pending, a
 * conditional status change admits the installation, and install_each prepares the folder and
 * works through the list. The product's status in patch_state is shared with other code, so both
 * the entry and the way back are compare-and-replace steps. A single progress object, started
 * after admission, is passed by reference through the installs.
 */
#include "duskline/runtime_dependencies/preparation.hpp"

#include <cerrno>

#include "duskline/config/sidecar_config.hpp"
#include "duskline/errors/blocking_task.hpp"
#include "duskline/runtime_dependencies/errors.hpp"
#include "platform/file_system/file_system.hpp"
#include "platform/process_text.hpp"
#include "runtime/async/race.hpp"
#include "runtime/log.hpp"
#include "runtime/run_blocking.hpp"

namespace duskline::runtime_dependencies {
namespace {

using errors::AgentError;
using errors::AgentResult;
using patch_state::ProductStatus;
namespace log = runtime::log;
constexpr std::string_view kPreparationTarget = "duskline::runtime_dependencies::service::preparation";
constexpr std::string_view kAdmissionTarget = "duskline::patch_state::manager::dependency_admission";
constexpr std::string_view kPreparationServiceTarget = "duskline::runtime_dependencies::service";

log::Field product_id_field(const runtime::Uuid& id) { return log::display_field("product_id", id.to_string()); }

// The lambda borrows its arguments by reference. That holds because the caller awaits this
// coroutine, so the objects in its frame outlive the race.
boost::asio::awaitable<AgentResult<std::vector<PendingDependency>>> discover(const RuntimeDependencyService& service,
                                                                            runtime::CancellationToken token,
                                                                            const ProductSettingsStore& store,
                                                                            const std::string& product_slug,
                                                                            runtime::Uuid product_id) {
  auto raced = co_await runtime::async::race_cancellation(token, [&](runtime::CancellationToken child) {
    return prepare_pending_dependencies(service, store, product_slug, product_id, std::move(child));
  });
  // Two results are nested here. The outer one fails when cancellation wins the race and becomes
  // the paused error; the inner one is the discovery's own result and is passed on unchanged,
  // failure included.
  if (!raced) {
    log::debug(kPreparationTarget, "cancelled runtime dependency discovery");
    co_return std::unexpected(paused_error());
  }
  co_return std::move(*raced);
}

// Takes no cancellation token, so a pause cannot stop it between two dependencies. The first
// failure ends the loop, and the entries after it are not tried.
boost::asio::awaitable<AgentResult<void>> install_each(const RuntimeDependencyService& service,
                                                       const ProductSettingsStore& store, const std::string& product_slug,
                                                       const std::vector<PendingDependency>& pending,
                                                       PendingDependencyProgress& progress) {
  auto dir = config::SidecarConfig::runtime_dependencies_dir(service.data_root, product_slug);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // The folder work blocks, so it runs on the pool with a fresh token that the request cannot
  // cancel. The lambda holds its own copy of the path.
  auto made = co_await runtime::run_blocking(
      *service.pool, runtime::CancellationToken{}, [path = *dir](const runtime::CancellationToken&) -> platform::IoResult<void> {
        auto& fs = platform::posix_file_system();
        if (auto created = platform::create_directories(fs, path); !created) return created;
        // create_directories accepts any entry already at the path; the
        // installers need a folder there.
        auto status = fs.symlink_status(path);
        if (!status) return std::unexpected(std::move(status.error()));
        if (status->kind != platform::EntryKind::Directory) return std::unexpected(runtime::IoError::from_errno(ENOTDIR));
        return {};
      });
  const RuntimeDependencyContext workspace{RuntimeDependencyContext::CreateWorkspace{product_slug}};
  // The outer failure means the pool task itself did not complete; the inner one below is the file
  // system's error. The outer must be tested first, because *made exists only when the task
  // completed. Both get the same workspace context.
  if (!made) co_return std::unexpected(workspace.wrap(errors::blocking_task_failure(made.error(), "workspace task")));
  if (!*made)
    co_return std::unexpected(workspace.wrap(AgentError(std::move(made->error()))
                                                 .with_context("creating runtime dependency dir " + platform::utf8_lossy(dir->string()))));
  for (const auto& p : pending) {
    log::Span span(log::Level::Info, kPreparationServiceTarget, "ensure_pending_dependency",
                   {log::display_field("settings_store", store.debug_string()), log::display_field("product_slug", product_slug),
                    log::display_field("dependency_id", p.dependency.id), log::display_field("dependency_kind", p.dependency.kind)});
    // Awaiting inside the loop keeps the installs strictly one at a time, which the progress
    // object relies on: it has fields for only one current dependency.
    auto done = co_await ensure_pending_dependency(p, product_slug, service, store, progress);
    if (!done) co_return std::move(done);
  }
  co_return AgentResult<void>{};
}

}  // namespace

// The slug and the id are taken by value and so live in the coroutine's frame across each
// suspension. The service is only a reference, and the caller must keep it alive until the
// coroutine ends.
boost::asio::awaitable<AgentResult<void>> ensure_product_dependencies(const RuntimeDependencyService& service,
                                                                      runtime::CancellationToken token,
                                                                      std::string product_slug, runtime::Uuid product_id) {
  auto store = ProductSettingsStore::for_product(service.data_root, product_slug);
  if (!store) co_return std::unexpected(std::move(store.error()));
  const patch_state::ProductId product = product_id.bytes;

  std::vector<PendingDependency> pending;
  {
    log::Span span(log::Level::Info, kPreparationTarget, "discover", {product_id_field(product_id)});
    auto found = co_await discover(service, token, *store, product_slug, product_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    pending = std::move(*found);
  }
  // Leaving here, before the admission, is what keeps the status and the progress untouched when
  // nothing is pending.
  if (pending.empty()) co_return AgentResult<void>{};

  {
    log::Span span(log::Level::Info, kPreparationTarget, "admit_installation", {product_id_field(product_id)});
    // Catches a pause that arrived after discovery had already won its race, before the status is
    // changed.
    if (token.is_cancelled()) co_return std::unexpected(paused_error());
    log::Span admission(log::Level::Info, kAdmissionTarget, "begin_dependency_installation", {product_id_field(product_id)});
    // The status moves only if it is still CheckingForUpdate. If anything else has changed it
    // since, the request gives way and reports itself as paused instead of overwriting the newer
    // status.
    if (!service.patch_state->replace_status_if(product, ProductStatus::CheckingForUpdate, ProductStatus::InstallingDependencies))
      co_return std::unexpected(paused_error());
  }

  // Sums the expected sizes as the first estimate of the bytes: two dependencies of 40 and 60 give
  // 100. The progress object raises it when a download proves larger.
  std::uint64_t total = 0;
  for (const auto& p : pending) total += p.expected_size;
  service.patch_state->set_status(product, ProductStatus::InstallingDependencies);
  auto progress = PendingDependencyProgress::start(service.patch_state, product, pending.size(), total);

  AgentResult<void> result;
  {
    log::Span span(log::Level::Info, kPreparationTarget, "install", {product_id_field(product_id)});
    // The result is kept, not returned at once, so that a failed installation also reaches the
    // status change below.
    result = co_await install_each(service, *store, product_slug, pending, progress);
    log::Span completion(log::Level::Info, kAdmissionTarget, "complete_dependency_installation", {product_id_field(product_id)});
    (void)service.patch_state->replace_status_if(product, ProductStatus::InstallingDependencies, ProductStatus::CheckingForUpdate);
  }
  co_return result;
}

}  // namespace duskline::runtime_dependencies
