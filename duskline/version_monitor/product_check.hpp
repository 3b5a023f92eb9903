#pragma once
// The version monitor's decision for one product in one pass, and the full
// check it may run.

#include <optional>
#include <string>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <boost/asio/awaitable.hpp>

#include "duskline/install_metadata/install_metadata.hpp"
#include "duskline/patch_state/product_state.hpp"
#include "duskline/version_monitor/monitor.hpp"

namespace duskline::version_monitor::product_check {

struct ProductInputs {
  runtime::Uuid product_id;
  std::string install_root;
  install_metadata::InstallMetadata metadata;
  patch_state::ProductStatus current = patch_state::ProductStatus::OutOfDate;  // OutOfDate without a state
  bool has_state = false;
  bool needs_estimate = false;  // out_of_date without error and estimate
};

struct Verdict {
  patch_state::ProductStatus status = patch_state::ProductStatus::OutOfDate;
  std::optional<patch_state::DownloadEstimate> estimate;
};

boost::asio::awaitable<void> check_product(VersionMonitor& monitor, ProductInputs inputs);

// A background check; when it fails, the coarse status, except that an
// up-to-date coarse status stays up to date through failures that say
// nothing about the install (busy, registry or download unavailable,
// locked files, cancelled). No estimate then.
boost::asio::awaitable<Verdict> check_status_with_estimate(const operations::patch::PatchContext& context, runtime::Uuid product_id,
                                                           patch_state::ProductStatus coarse);

}  // namespace duskline::version_monitor::product_check
