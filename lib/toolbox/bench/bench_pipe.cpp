// Pipe throughput: one thread sends, another receives, in chunks of the given size.
#include <benchmark/benchmark.h>

#include <toolbox/pipe.h>
#include <vuxo/core/thread.h>

#include <vector>

namespace {

// Shared with the reader thread; the benchmark looks at total only after joining that thread, so
// it needs no lock.
struct Reader {
    PipeSide* side;
    size_t chunk;
    size_t total;
};

int32_t read_all(void* context) {
    auto* reader = static_cast<Reader*>(context);
    std::vector<char> buffer(reader->chunk);
    for(;;) {
        const size_t got = pipe_receive(reader->side, buffer.data(), buffer.size());
        reader->total += got;
        // A short count is the sign to stop, and its bytes have been added to total already, so
        // the tail of the stream is counted.
        if(got < buffer.size()) break; // the writer left
    }
    return 0;
}

void BM_PipeThroughput(benchmark::State& state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    const size_t capacity = static_cast<size_t>(state.range(1));
    PipeSideBundle pipe = pipe_alloc(capacity, 1);
    Reader reader{pipe.bobs_side, chunk, 0};
    VuxoThread* thread = vuxo_thread_alloc_ex("PipeReader", 8192, read_all, &reader);
    vuxo_thread_start(thread);
    std::vector<char> data(chunk, 'x');
    size_t sent = 0;
    for(auto _ : state) sent += pipe_send(pipe.alices_side, data.data(), data.size());
    // Freeing the sending side ends the reader's loop. The join has to follow it, and the
    // receiving side must outlive the join because the reader still uses it.
    pipe_free(pipe.alices_side);
    vuxo_thread_join(thread);
    vuxo_thread_free(thread);
    pipe_free(pipe.bobs_side);
    if(reader.total != sent) state.SkipWithError("bytes lost");
    state.SetBytesProcessed(static_cast<int64_t>(sent));
}
// With 4096 and 1024 a chunk is larger than the pipe. Real time is used because the work is spread
// over two threads.
BENCHMARK(BM_PipeThroughput)->Args({1, 128})->Args({64, 128})->Args({512, 1024})->Args({4096, 1024})->UseRealTime();

} // namespace
