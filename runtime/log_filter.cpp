/*
 * Turns directive text into an ordered list and answers whether a level and target pass. Parsing
 * rejects the whole text on one bad entry, then the constructor sorts the directives so that the
 * first match in a lookup is the deciding one, and records the lowest level as a cheap first test
 * for callers.
 */
#include "runtime/log_filter.hpp"

#include <algorithm>
#include <cctype>

#include "runtime/log.hpp"
#include "runtime/ascii.hpp"

namespace runtime::log {
namespace {

using ascii::trim;

std::optional<FilterLevel> parse_filter_level(std::string_view text) {
  const std::string lower = ascii::lower(text);
  if (lower == "trace") return FilterLevel::Trace;
  if (lower == "debug") return FilterLevel::Debug;
  if (lower == "info") return FilterLevel::Info;
  if (lower == "warn") return FilterLevel::Warn;
  if (lower == "error") return FilterLevel::Error;
  if (lower == "off") return FilterLevel::Off;
  return std::nullopt;
}

// Module paths: identifiers joined by "::".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::ranges::all_of(t, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Longest first puts bare directives, whose target is empty, at the end as the fallback. The
  // sort is stable, so of two directives for the same target the earlier one decides.
  std::ranges::stable_sort(directives_, [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const auto& d : directives_) {
    // "warn,patcher=debug" gives Debug here, so a debug event of another target passes the
    // level-only check and is refused by enabled().
    if (d.level != FilterLevel::Off && (max_ == FilterLevel::Off || d.level < max_)) max_ = d.level;
  }
}

Filter Filter::at_least(Level level) {
  // The cast relies on Level and FilterLevel listing Trace to Error in the same order.
  return Filter({Directive{"", static_cast<FilterLevel>(level)}});
}

std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    const auto comma = text.find(',');
    const auto entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_filter_level(entry);
        if (!level) return std::nullopt;
        out.push_back({"", *level});
      } else {
        const auto target = trim(entry.substr(0, eq));
        auto level = parse_filter_level(trim(entry.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        out.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(out));
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (d.target.empty() || target.starts_with(d.target)) {
      return d.level != FilterLevel::Off && static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(d.level);
    }
  }
  return false;
}

}  // namespace runtime::log
