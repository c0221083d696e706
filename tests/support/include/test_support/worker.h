/* Test helper: runs a body in a firmware thread of its own; join() (or the destructor) waits. */
#pragma once

#include <vuxo/core/thread.h>

#include <functional>
#include <utility>

namespace tazu_test {

class Worker {
public:
    explicit Worker(std::function<void()> body, const char* name = "Worker") : body_(std::move(body)) {
        thread_ = vuxo_thread_alloc_ex(name, 8192, run, this);
        vuxo_thread_start(thread_);
    }
    ~Worker() { join(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    void join() {
        if(!thread_) return;
        vuxo_thread_join(thread_);
        vuxo_thread_free(thread_);
        thread_ = nullptr;
    }

private:
    static int32_t run(void* context) {
        static_cast<Worker*>(context)->body_();
        return 0;
    }
    std::function<void()> body_;
    VuxoThread* thread_ = nullptr;
};

} // namespace tazu_test
