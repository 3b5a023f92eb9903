#pragma once
// SqlValue: one positional statement parameter (?1, ?2, ...).

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace patcher::patch::database {

struct SqlNull {};
using SqlBlob = std::vector<std::uint8_t>;
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string, SqlBlob>;

}  // namespace patcher::patch::database
