/*
 * Gathers the settings for the agent's logging from the run context and hands them to
 * init_logging, whose result, guard or error, goes back unchanged.
 */
#include "duskline/main/logging_seam.hpp"

#include <boost/asio/io_context.hpp>

#include "platform/known_folders.hpp"

namespace duskline::main {

runtime::Result<logging::LogWriterGuard> init_agent_logging(RunContext& context,
                                                            std::shared_ptr<registry_client::RegistryTokenSlot> slot) {
  logging::LoggingOptions options;
  options.log_dir = logging::agent_log_dir(platform::known_folder(platform::KnownFolder::LocalAppData, context.env));
  options.filter_env = context.env(kLogFilterVariable);
  options.collector_origin = logging::collector_origin(context.env(logging::kCollectorUrlVariable));
  options.executor = context.io.get_executor();
  options.blocking_pool = &context.pool;
  // Holds a share of the slot and reads it at each call, so a token stored after start-up is
  // picked up.
  options.bearer_token = [slot] { return slot->read(); };
  options.masker = context.mask;
  return logging::init_logging(std::move(options));
}

}  // namespace duskline::main
