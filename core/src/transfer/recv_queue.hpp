#pragma once
// The disk jobs of one receive session, in one queue on the blocking pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "wisko_base/async.hpp"

namespace wisko_core::transfer {

// Jobs are taken in order by at most `lanes` runs on the pool at a time. A lane that has
// finished a job takes the next one at once, so while files keep coming their jobs share trips to
// the pool instead of each waking a pool thread and the caller's thread in turn; after `turn`
// jobs a lane goes to the back of the pool's queue, so that other work there is not held up.
// Each caller resumes on its own executor with what its job returned or threw, as with `on_pool`;
// like there, a cancel of the caller is not passed on: the caller stays suspended until its job
// has run, so the job may refer to the caller's locals. Thread-safe; copies share the queue,
// which lives as long as a copy or a job does.
class JobQueue {
 public:
  JobQueue(boost::asio::any_io_executor pool, std::size_t lanes, std::size_t turn = 64)
      : shared_(std::make_shared<Shared>(std::move(pool), lanes < 1 ? 1 : lanes, turn)) {}

  template <class F>
  wisko_base::Task<std::invoke_result_t<F&>> run(F fn) const {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    std::optional<R> out;
    std::exception_ptr thrown;
    // Captures only by reference (the g++ 12 rule in base/async.hpp); it runs once the caller is
    // suspended, and the queued job holds the caller's frame through its handler.
    auto start = [&](auto handler) {
      auto executor = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
      Shared::push(shared_, std::make_unique<Entry<F, R, decltype(handler), decltype(executor)>>(
                                fn, out, thrown, std::move(handler), std::move(executor)));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(start,
                                                                         asio::use_awaitable);
    if (thrown) std::rethrow_exception(thrown);
    co_return std::move(*out);
  }

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  // A queued job: runs `fn` into the caller's `out` or `thrown`, then resumes the caller.
  // `executor` is the only hold on the caller's executor, and counts as work on it: once the
  // caller has resumed, its owner may end it and destroy its context as soon as that work is
  // done, so letting go of `executor` is the last thing the pool thread does with either. A job
  // dropped unrun lets go of its handler (which hands the caller back to that executor) first.
  template <class F, class R, class Handler, class Executor>
  struct Entry final : Job {
    Entry(F& f, std::optional<R>& o, std::exception_ptr& t, Handler h, Executor e)
        : fn(f), out(o), thrown(t), executor(std::move(e)), handler(std::move(h)) {}
    void run() override {
      try {
        out.emplace(fn());
      } catch (...) {
        thrown = std::current_exception();
      }
      boost::asio::dispatch(*executor, std::move(handler));
      executor.reset();
    }
    F& fn;
    std::optional<R>& out;
    std::exception_ptr& thrown;
    std::optional<Executor> executor;
    Handler handler;
  };

  struct Shared {
    Shared(boost::asio::any_io_executor p, std::size_t l, std::size_t t)
        : pool(std::move(p)), lanes(l), turn(t < 1 ? 1 : t) {}

    static void push(const std::shared_ptr<Shared>& self, std::unique_ptr<Job> job) {
      {
        std::lock_guard lock(self->mutex);
        self->jobs.push_back(std::move(job));
        // A lane already on its way takes this job too.
        if (self->busy >= self->lanes || self->busy >= self->jobs.size()) return;
        ++self->busy;
      }
      start_lane(self);
    }

    // A lane the pool drops without running it (the pool is going away) drops the jobs it
    // would have run, and with them their callers, as the pool would have done with theirs.
    struct Lane {
      std::shared_ptr<Shared> self;
      explicit Lane(std::shared_ptr<Shared> s) : self(std::move(s)) {}
      Lane(Lane&&) = default;
      Lane& operator=(Lane&&) = delete;
      ~Lane() {
        if (self) self->drop();
      }
      void operator()() { lane(std::move(self)); }
    };

    static void start_lane(std::shared_ptr<Shared> self) {
      // A copy: the lane may free `self` on a pool thread before `post` returns.
      auto pool = self->pool;
      boost::asio::post(pool, Lane(std::move(self)));
    }

    void drop() {
      std::deque<std::unique_ptr<Job>> dropped;
      std::lock_guard lock(mutex);
      dropped.swap(jobs);
      --busy;
    }

    static void lane(std::shared_ptr<Shared> self) {
      for (std::size_t done = 0;; ++done) {
        std::unique_ptr<Job> job;
        {
          std::lock_guard lock(self->mutex);
          if (self->jobs.empty()) {
            --self->busy;
            return;
          }
          if (done == self->turn) break;
          job = std::move(self->jobs.front());
          self->jobs.pop_front();
        }
        job->run();
      }
      start_lane(std::move(self));
    }

    const boost::asio::any_io_executor pool;
    const std::size_t lanes;
    const std::size_t turn;
    std::mutex mutex;
    std::deque<std::unique_ptr<Job>> jobs;
    // Lanes posted or running.
    std::size_t busy = 0;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace wisko_core::transfer
