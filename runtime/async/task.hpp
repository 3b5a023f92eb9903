#pragma once
// Tasks: coroutines started with runtime::async::co_spawn instead of
// boost::asio::co_spawn carry a log context of their own (log::TaskContext).
// The task runs on a TaskExecutor that wraps the given executor and enters
// the task's context around every piece of work it runs, so the spans the
// coroutine opens follow it onto whichever thread resumes it, and another
// task interleaved on the same threads never sees them. The new task starts
// with the spawning side's current context (its dispatcher and span).
//
// Spawning onto a TaskExecutor (for instance `co_await this_coro::executor`
// inside a task) starts a task of its own on the wrapped executor, never one
// that shares the spawner's context.

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "runtime/log.hpp"

namespace runtime::async {

class TaskExecutor {
 public:
  TaskExecutor(boost::asio::any_io_executor inner, std::shared_ptr<log::TaskContext> context)
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const boost::asio::any_io_executor& inner() const noexcept { return inner_; }
  const std::shared_ptr<log::TaskContext>& context() const noexcept { return context_; }

  template <class F>
  void execute(F&& f) const {
    boost::asio::execution::execute(inner_, [context = context_, fn = std::forward<F>(f)]() mutable {
      log::TaskContext::Scope scope(*context);
      std::move(fn)();
    });
  }

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), p)))
      -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> std::enable_if_t<std::is_convertible_v<decltype(boost::asio::require(std::declval<const boost::asio::any_io_executor&>(), p)),
                                                boost::asio::any_io_executor>,
                          TaskExecutor> {
    return TaskExecutor(boost::asio::require(inner_, p), context_);
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<std::is_convertible_v<decltype(boost::asio::prefer(std::declval<const boost::asio::any_io_executor&>(), p)),
                                                boost::asio::any_io_executor>,
                          TaskExecutor> {
    return TaskExecutor(boost::asio::prefer(inner_, p), context_);
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.context_ == b.context_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  boost::asio::any_io_executor inner_;
  std::shared_ptr<log::TaskContext> context_;
};

namespace detail {

// The executor a new task runs on: the given one, without a task wrapper.
// (Boost 1.74's target<T>() casts without looking at the type, so the type
// is compared first.)
inline boost::asio::any_io_executor untasked(const boost::asio::any_io_executor& ex) {
  if (ex.target_type() == typeid(TaskExecutor)) return ex.target<TaskExecutor>()->inner();
  return ex;
}
inline boost::asio::any_io_executor untasked(const TaskExecutor& ex) { return ex.inner(); }
template <class Executor>
  requires(!std::is_same_v<std::decay_t<Executor>, boost::asio::any_io_executor> &&
           !std::is_same_v<std::decay_t<Executor>, TaskExecutor> &&
           !std::is_convertible_v<Executor&, boost::asio::execution_context&>)
boost::asio::any_io_executor untasked(const Executor& ex) {
  return boost::asio::any_io_executor(ex);
}
template <class Context>
  requires std::is_convertible_v<Context&, boost::asio::execution_context&>
boost::asio::any_io_executor untasked(Context& ctx) {
  return boost::asio::any_io_executor(ctx.get_executor());
}

}  // namespace detail

// A new task for `executor_or_context` (an executor or an io_context) that
// runs `work` (an awaitable or a function returning one) with completion
// `token`, as boost::asio::co_spawn does.
template <class ExecutorOrContext, class Work, class Token>
auto co_spawn(ExecutorOrContext&& executor_or_context, Work&& work, Token&& token) {
  TaskExecutor ex(detail::untasked(executor_or_context), std::make_shared<log::TaskContext>(log::current()));
  return boost::asio::co_spawn(std::move(ex), std::forward<Work>(work), std::forward<Token>(token));
}

}  // namespace runtime::async
