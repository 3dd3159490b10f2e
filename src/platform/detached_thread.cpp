/*
 * Runs a function on a detached thread by handing it over as a heap object, which the new thread
 * frees once the function has returned or thrown.
 */
#include "src/platform/detached_thread.h"

#include <pthread.h>

#include <memory>

namespace fv {
namespace {

void* thread_entry(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  try {
    (*body)();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

bool start_detached_thread(std::function<void()> body) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = false;
  if (pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0 &&
      pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    if (pthread_create(&thread, &attributes, thread_entry, owned.get()) == 0) {
      // The thread may already have run and freed the function by now; release() just drops the
      // pointer without touching it. Had pthread_create failed, `owned` would free it here.
      owned.release();  // the thread owns it now
      started = true;
    }
  }
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace fv
