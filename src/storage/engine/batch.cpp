// The shared batched write of DB::Batch.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "storage/engine/db.h"
#include "storage/engine/internal/db_state.h"
#include "storage/engine/tx.h"

namespace moxel::storage::engine {

inline constexpr ErrorClass ErrBatchCallFailed{"batch call failed"};

// One caller's place in a batch, shared by the waiting DB::Batch and the batch thread. mu guards
// the outcome, which Finish sets once.
struct DB::State::BatchCall {
  std::function<Error(Tx&)> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool run_alone = false;
  Error result;

  void Finish(Error err, bool alone) {
    std::lock_guard lock(mu);
    result = std::move(err);
    run_alone = alone;
    done = true;
    cv.notify_all();
  }
};

struct DB::State::BatchRun {
  std::vector<std::shared_ptr<BatchCall>> calls;
  bool full = false;   // guarded by batch_mu
  bool fired = false;  // guarded by batch_mu
};

Error DB::Batch(std::function<Error(Tx&)> fn) {
  auto call = std::make_shared<State::BatchCall>();
  call->fn = std::move(fn);
  State& s = *state_;
  std::shared_ptr<State::BatchRun> here;  // a batch of this call alone, run by this thread
  {
    std::lock_guard lock(s.batch_mu);
    if (s.batch == nullptr || s.batch->full) {
      if (s.batches_running == 0 && !s.writing) {
        // Nothing is being written, so there is nothing to wait for: this call runs at once,
        // and calls that come meanwhile gather for the commit after it.
        here = std::make_shared<State::BatchRun>();
        here->calls.push_back(call);
        here->fired = true;
        s.batches_running++;
      } else {
        s.batch = std::make_shared<State::BatchRun>();
        s.batch_threads++;
        std::thread(&State::BatchThread, &s, s.batch).detach();
      }
    }
    if (here == nullptr) {
      s.batch->calls.push_back(call);
      if (static_cast<int>(s.batch->calls.size()) >= options_.max_batch_size) {
        s.batch->full = true;
        s.batch_cv.notify_all();
      }
    }
  }
  if (here != nullptr) s.RunBatch(*here);
  std::unique_lock lock(call->mu);
  call->cv.wait(lock, [&] { return call->done; });
  if (call->run_alone) {
    lock.unlock();
    return Update(call->fn);
  }
  return call->result;
}

void DB::State::BatchThread(std::shared_ptr<BatchRun> run) {
  {
    std::unique_lock lock(batch_mu);
    // Gathering is worth its delay only while another write is under way: calls that arrive
    // meanwhile share the next commit. With the writer idle the batch fires at once, so that a
    // lone writer does not wait for company that never comes.
    batch_cv.wait_for(lock, db.options_.max_batch_delay,
                      [&] { return run->full || (batches_running == 0 && !writing); });
    // Later calls open a new batch.
    run->fired = true;
    batches_running++;
    if (batch == run) batch = nullptr;
  }
  RunBatch(*run);
  std::lock_guard lock(batch_mu);
  batch_threads--;
  batch_cv.notify_all();
}

void DB::State::RunBatch(BatchRun& run) {
  // The next batch may fire as soon as this one has committed, before its callers are told.
  auto finished = [this] {
    {
      std::lock_guard lock(batch_mu);
      batches_running--;
    }
    batch_cv.notify_all();
  };
  while (!run.calls.empty()) {
    size_t failed = run.calls.size();
    Error err = db.Update([&](Tx& tx) -> Error {
      for (size_t i = 0; i < run.calls.size(); i++) {
        Error call_err;
        try {
          call_err = run.calls[i]->fn(tx);
        } catch (...) {
          call_err = ErrBatchCallFailed.Msg("the call threw");
        }
        if (call_err) {
          failed = i;
          return call_err;
        }
      }
      return {};
    });
    if (failed == run.calls.size()) {
      finished();
      for (auto& c : run.calls) c->Finish(err, false);
      return;
    }
    // The failed call runs again alone in its caller; the others are retried together.
    auto c = run.calls[failed];
    run.calls[failed] = run.calls.back();
    run.calls.pop_back();
    c->Finish({}, true);
  }
  finished();
}

}  // namespace moxel::storage::engine
