#pragma once
// A level filter made of directives: a bare level for every target, or a
// target prefix, "=" and a level for the targets that begin with it. The
// longest matching prefix decides; without any match the bare level decides;
// without a bare level nothing passes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::log {

enum class Level : std::uint8_t;

// The most verbose level a directive lets through; Off lets nothing through.
enum class FilterLevel : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

struct Directive {
  std::string target;  // empty: every target
  FilterLevel level = FilterLevel::Info;
};

class Filter {
 public:
  Filter() = default;  // no directive: refuses everything
  explicit Filter(std::vector<Directive> directives);

  // Every level from `level` up, for every target.
  static Filter at_least(Level level);

  // Strict parse of comma-separated directives ("info", "warn,patcher=debug").
  // Empty entries are skipped; any malformed entry fails the whole text.
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (Off when none).
  FilterLevel max_level() const { return max_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
  FilterLevel max_ = FilterLevel::Off;
};

}  // namespace runtime::log
