// The retain store: InitRetain with identifiers of growing length (its time
// must grow with the length, not its square), and one whole save and one
// check of 64 retained bytes in a temporary directory.
//
// Benchmarks are built for Linux only: standard output is pointed at
// /dev/null around the calls that print the "Retain size" line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "conveyor_plc.h"
#include "runtime/retain.h"

namespace fs = std::filesystem;

namespace {

// Standard output goes to /dev/null for the life of the object.
class quiet_stdout {
public:
    quiet_stdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~quiet_stdout() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    quiet_stdout(const quiet_stdout &) = delete;
    quiet_stdout &operator=(const quiet_stdout &) = delete;

private:
    int saved_ = -1;
};

void BM_InitRetain(benchmark::State &state) {
    std::string id(static_cast<size_t>(state.range(0)), '0');
    for (size_t i = 0; i < id.size(); ++i) id[i] = "0123456789abcdef"[i * 7 % 16];
    char *const saved = PLC_ID;
    PLC_ID = id.data();
    {
        quiet_stdout quiet;
        for (auto _ : state) InitRetain();
    }
    CleanupRetain();
    PLC_ID = saved;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InitRetain)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The store's files in a directory of their own, with 64 retained bytes.
class store_dir {
public:
    store_dir() : saved_(fs::current_path()), dir_(fs::temp_directory_path() / "plc_retain_bench") {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
        plc::retain::testing::set_retained(area_.data(), static_cast<uint32_t>(area_.size()));
        quiet_stdout quiet;
        InitRetain();
    }
    ~store_dir() {
        CleanupRetain();
        plc::retain::testing::reset();
        fs::current_path(saved_);
        fs::remove_all(dir_);
    }
    store_dir(const store_dir &) = delete;
    store_dir &operator=(const store_dir &) = delete;

private:
    fs::path saved_, dir_;
    std::vector<uint8_t> area_ = std::vector<uint8_t>(64, 0x5A);
};

// One whole save as the final cycle makes it (due at once): rename, create,
// header, data, checksum, flush, close.
void BM_Save(benchmark::State &state) {
    store_dir dir;
    PLC_shutdown = 1;
    for (auto _ : state) {
        InValidateRetainBuffer();
        plc::retain::save_values();
        benchmark::DoNotOptimize(ValidateRetainBuffer());
    }
    PLC_shutdown = 0;
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond);

// One check of a valid file, as a start makes it.
void BM_Check(benchmark::State &state) {
    store_dir dir;
    PLC_shutdown = 1;
    InValidateRetainBuffer();
    plc::retain::save_values();
    ValidateRetainBuffer();
    PLC_shutdown = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CheckRetainFile(rb_file));
        ValidateRetainBuffer();
    }
}
BENCHMARK(BM_Check)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
