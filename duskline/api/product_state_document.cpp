/*
 * Writes a ProductState as JSON by appending fixed key text and formatted values straight to one
 * string, with no tree in between. serialize goes through the state's parts in a fixed order and
 * skips the absent ones. The main progress, the background progress and the download part share
 * one progress writer, so they have the same shape.
 */
#include "duskline/api/product_state_document.hpp"

#include <array>

#include "duskline/api/error_response.hpp"
#include "duskline/api/json_text.hpp"

namespace duskline::api {
namespace {

using namespace json_text;

// Indexed by the enum's numeric value, so the names must stay in the order of
// BackgroundDownloadStatus, and a new status needs its name at the matching place.
constexpr std::array<std::string_view, 6> kBackgroundNames = {"downloading", "waiting",  "waiting_for_exit",
                                                              "paused",      "complete", "failed"};

// All six keys are written each time, zeros included; just the three doubles can come out as null.
void append_progress(std::string& out, const patch_state::ProductProgress& p) {
  out += "{\"overall_progress\":";
  append_double(out, p.overall_progress);
  out += ",\"total_bytes_to_download\":";
  append_uint(out, p.total_bytes_to_download);
  out += ",\"total_bytes_downloaded\":";
  append_uint(out, p.total_bytes_downloaded);
  out += ",\"current_speed_mbps\":";
  append_double(out, p.current_speed_mbps);
  out += ",\"total_time_remaining_ms\":";
  append_uint(out, p.total_time_remaining_ms);
  out += ",\"repair_progress\":";
  append_double(out, p.repair_progress);
  out += '}';
}

}  // namespace

std::string_view background_status_json_name(patch_state::BackgroundDownloadStatus status) {
  return kBackgroundNames[static_cast<std::size_t>(status)];
}

void serialize(const patch_state::ProductState& s, std::string& out) {
  // The one unconditional member comes first, so each later part can open with a comma and no
  // separator needs tracking.
  out += "{\"state\":";
  append_string(out, patch_state::status_json_name(s.state));
  if (s.error) {
    out += ",\"error\":";
    append_error_object(out, *s.error, "message");
  }
  if (s.progress) {
    out += ",\"progress\":";
    append_progress(out, *s.progress);
  }
  if (s.download_estimate) {
    out += ",\"download_estimate\":{\"compressed_bytes\":";
    append_uint(out, s.download_estimate->compressed_bytes);
    out += ",\"uncompressed_bytes\":";
    append_uint(out, s.download_estimate->uncompressed_bytes);
    out += '}';
  }
  if (s.game_ready) out += ",\"game_ready\":true";
  if (s.game_running) out += ",\"game_running\":true";
  // A nested object built by the same scheme: its own state first, then the optional parts with
  // leading commas.
  if (s.background) {
    out += ",\"background\":{\"state\":";
    append_string(out, background_status_json_name(s.background->state));
    if (s.background->progress) {
      out += ",\"progress\":";
      append_progress(out, *s.background->progress);
    }
    if (s.background->error) {
      out += ",\"error\":";
      append_error_object(out, *s.background->error, "message");
    }
    out += '}';
  }
  if (s.download) {
    out += ",\"download\":";
    append_progress(out, *s.download);
  }
  out += '}';
}

std::string product_state_json(const patch_state::ProductState& state) {
  std::string out;
  serialize(state, out);
  return out;
}

}  // namespace duskline::api
