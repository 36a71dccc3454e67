#include "platform/thread.h"

#include <system_error>
#include <thread>

#include "platform/common/thread_start_failures.h"

namespace vrx::platform {

struct WorkerThread::Shared {
  std::atomic<bool> finished{false};
  std::atomic<int32_t> result{0};
};

struct WorkerThread::Impl {
  std::thread thread;
};

WorkerThread::WorkerThread(std::function<int32_t()> body)
    : shared_(std::make_shared<Shared>()), impl_(std::make_unique<Impl>()) {
  // The thread holds its own reference to the shared state, so a thread left running after
  // this object is gone still has somewhere to write.
  if (TakeInjectedThreadStartFailure())
    return;
  try {
    impl_->thread = std::thread([shared = shared_, body = std::move(body)] {
      shared->result.store(body());
      shared->finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // No thread: it never finishes, and whoever waits for it keeps its dialog up until the
    // user cancels.
  }
}

WorkerThread::~WorkerThread() {
  if (!impl_->thread.joinable())
    return;
  if (Finished()) {
    impl_->thread.join();
  } else {
    impl_->thread.detach();
  }
}

bool WorkerThread::Finished() const {
  return shared_->finished.load(std::memory_order_acquire);
}

int32_t WorkerThread::Result() const {
  return shared_->result.load();
}

bool StartDetachedThread(std::function<void()> body) {
  if (TakeInjectedThreadStartFailure())
    return false;
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace vrx::platform
