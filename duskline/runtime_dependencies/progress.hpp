#pragma once
// PendingDependencyProgress: the bookkeeping of one installation step (all
// pending dependencies of one product). A dependency's download counts for
// the first half of its share, its installer run for the second; every
// change ends in a report to the patch state manager, which decides what is
// published. Used by one caller at a time (the step's task, or the blocking
// job that downloads for it).

#include <cstdint>
#include <memory>

#include "duskline/patch_state/manager.hpp"

namespace duskline::runtime_dependencies {

class PendingDependencyProgress {
 public:
  // Sends the first report: 0 %, `total_bytes`, nothing downloaded.
  static PendingDependencyProgress start(std::shared_ptr<patch_state::PatchStateManager> manager,
                                         patch_state::ProductId product, std::uint64_t dependency_count,
                                         std::uint64_t total_bytes);

  void begin_dependency(std::uint64_t expected_size, bool cached);
  // Only a length beyond the current size changes (and reports) anything.
  void record_download_length(std::uint64_t length);
  // `received`: the bytes of this attempt so far.
  void record_received(std::uint64_t received);
  void reset_download();
  void finish_download();
  void finish_dependency();

  // (completed + fraction) / dependency_count, in percent, within 0..100.
  double overall_progress() const;
  std::uint64_t total_bytes() const { return total_bytes_; }
  std::uint64_t downloaded_bytes() const { return downloaded_bytes_; }

 private:
  PendingDependencyProgress(std::shared_ptr<patch_state::PatchStateManager> manager, patch_state::ProductId product,
                            std::uint64_t dependency_count, std::uint64_t total_bytes)
      : manager_(std::move(manager)), product_(product), dependency_count_(dependency_count ? dependency_count : 1),
        total_bytes_(total_bytes) {}
  void report();

  std::shared_ptr<patch_state::PatchStateManager> manager_;
  patch_state::ProductId product_;
  std::uint64_t dependency_count_;
  std::uint64_t completed_ = 0;
  std::uint64_t total_bytes_;
  std::uint64_t downloaded_bytes_ = 0;
  std::uint64_t current_size_ = 0;
  std::uint64_t current_counted_ = 0;
  bool current_download_done_ = false;
};

}  // namespace duskline::runtime_dependencies
