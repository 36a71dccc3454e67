#include "platform/thread.h"

#include <windows.h>

#include "platform/common/thread_start_failures.h"

namespace vrx::platform {

// The thread's exit code is its result, as the system keeps it; nothing else is shared.
struct WorkerThread::Shared {};

struct WorkerThread::Impl {
  HANDLE thread = nullptr;
};

namespace {

DWORD WINAPI RunWorker(LPVOID parameter) {
  // The body is owned here: a thread left running after its WorkerThread is gone still has it.
  auto* body = static_cast<std::function<int32_t()>*>(parameter);
  int32_t result = (*body)();
  delete body;
  return static_cast<DWORD>(result);
}

DWORD WINAPI RunDetached(LPVOID parameter) {
  auto* body = static_cast<std::function<void()>*>(parameter);
  (*body)();
  delete body;
  return 0;
}

}  // namespace

WorkerThread::WorkerThread(std::function<int32_t()> body) : impl_(std::make_unique<Impl>()) {
  if (TakeInjectedThreadStartFailure())
    return;
  auto* owned = new std::function<int32_t()>(std::move(body));
  impl_->thread = CreateThread(nullptr, 0, RunWorker, owned, 0, nullptr);
  if (impl_->thread == nullptr)
    delete owned;
}

WorkerThread::~WorkerThread() {
  // Closing the handle does not stop a thread that is still running; it runs on by itself.
  if (impl_->thread != nullptr)
    CloseHandle(impl_->thread);
}

// Asked of the thread object itself rather than of its exit code: a body may return 259, the
// value the system uses for "still active", and that result must count as finished too.
bool WorkerThread::Finished() const {
  return impl_->thread != nullptr && WaitForSingleObject(impl_->thread, 0) == WAIT_OBJECT_0;
}

int32_t WorkerThread::Result() const {
  DWORD code = 0;
  if (impl_->thread == nullptr || !GetExitCodeThread(impl_->thread, &code))
    return 0;
  return static_cast<int32_t>(code);
}

bool StartDetachedThread(std::function<void()> body) {
  if (TakeInjectedThreadStartFailure())
    return false;
  auto* owned = new std::function<void()>(std::move(body));
  HANDLE thread = CreateThread(nullptr, 0, RunDetached, owned, 0, nullptr);
  if (thread == nullptr) {
    delete owned;
    return false;
  }
  CloseHandle(thread);
  return true;
}

}  // namespace vrx::platform
