#pragma once
// Scans run as tasks of their own: each delivers its result, or the text of
// an abnormal end, into a slot that one waiter takes.

#include <utility>  // before the asio headers, which use std::exchange
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/async/completion.hpp"
#include "runtime/async/task.hpp"

namespace patcher::patch::verifier {

template <class T>
using TaskOutcome = std::expected<T, std::string>;
template <class T>
using TaskSlot = std::shared_ptr<runtime::async::Completion<TaskOutcome<T>>>;

template <class T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> work, TaskSlot<T> slot) {
  try {
    slot->set(TaskOutcome<T>(co_await std::move(work)));
  } catch (const std::exception& e) {
    slot->set(std::unexpected(std::string(e.what())));
  } catch (...) {
    slot->set(std::unexpected(std::string("task panicked")));
  }
}

template <class T>
TaskSlot<T> start_task(boost::asio::any_io_executor executor, boost::asio::awaitable<T> work) {
  auto slot = std::make_shared<runtime::async::Completion<TaskOutcome<T>>>();
  ::runtime::async::co_spawn(executor, run_into(std::move(work), slot), boost::asio::detached);
  return slot;
}

}  // namespace patcher::patch::verifier
