#pragma once
// Reading and writing the game's configuration file, on the blocking pool.
//
// read: no path or no file gives no lines; "reading Unreal ini config
// <path>" over any other failure. Bytes that are not UTF-8 are decoded with
// U+FFFD in place of each bad sequence and the warning "Unreal ini config is
// not valid UTF-8; decoding lossily"; such a reading says so, so an update
// can refuse to write it back.
// write: the parent folders are made ("creating Unreal config dir
// <folder>"), a read-only file is made writable (failures ignored), and the
// rendered lines replace the file in one step ("writing Unreal ini config
// <path>"); a link at the file's place is replaced, never written through.

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "duskline/errors/agent_error.hpp"
#include "duskline/unreal_ini_config/ini_lines.hpp"
#include "duskline/unreal_ini_config/location.hpp"
#include "platform/file_system/file_system.hpp"
#include "runtime/blocking_pool.hpp"

namespace duskline::unreal_ini_config {

inline constexpr std::string_view kTarget = "duskline::unreal_ini_config";

struct IniReading {
  std::vector<IniLine> lines;
  bool lossy = false;  // the file was not valid UTF-8
};

boost::asio::awaitable<errors::AgentResult<IniReading>> read(runtime::BlockingPool& pool, platform::FileSystem& fs,
                                                            UnrealIniLocation location);

boost::asio::awaitable<errors::AgentResult<void>> write(runtime::BlockingPool& pool, platform::FileSystem& fs,
                                                        std::filesystem::path path, std::vector<IniLine> lines);

}  // namespace duskline::unreal_ini_config
