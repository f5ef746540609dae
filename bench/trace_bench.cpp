// What one trace line costs: a record the level filter drops, a full line to each destination and
// the same line through spdlog's file sink, with the heap calls each line makes beside the time.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <string>

#include <unistd.h>

#include "support/temp_dir.h"
#include "trace/trace.h"

using namespace carryover;

// ---- Heap counting --------------------------------------------------------------------------
// malloc is replaced (glibc allows it) so that calls from the C library and from other libraries
// count too; operator new is counted on its own to tell C++ allocations apart.

extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* block, std::size_t size) noexcept;
void __libc_free(void* block) noexcept;
}

namespace {

struct HeapTally {
    std::atomic<std::size_t> allocations{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::size_t> news{0};
} heap;

void CountAllocation(std::size_t size) {
    heap.allocations.fetch_add(1, std::memory_order_relaxed);
    heap.bytes.fetch_add(size, std::memory_order_relaxed);
}

} // namespace

extern "C" void* malloc(std::size_t size) noexcept {
    CountAllocation(size);
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
    CountAllocation(count * size);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, std::size_t size) noexcept {
    CountAllocation(size);
    return __libc_realloc(block, size);
}
extern "C" void free(void* block) noexcept {
    __libc_free(block);
}

void* operator new(std::size_t size) {
    heap.news.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

struct HeapCount {
    std::size_t allocations, bytes, news;
};

HeapCount HeapNow() {
    return {heap.allocations, heap.bytes, heap.news};
}

// Heap calls per line as benchmark counters, counted over lines of their own after the timed
// ones, so that the benchmark library's own allocations stay out of the figure.
template <class Line> void CountHeapPerLine(benchmark::State& state, Line line) {
    constexpr int kLines = 1000;
    HeapCount before = HeapNow();
    for (int i = 0; i < kLines; ++i)
        line();
    HeapCount after = HeapNow();
    state.counters["allocs/line"] =
        static_cast<double>(after.allocations - before.allocations) / kLines;
    state.counters["bytes/line"] = static_cast<double>(after.bytes - before.bytes) / kLines;
    state.counters["new/line"] = static_cast<double>(after.news - before.news) / kLines;
}

// Times `line`, after one untimed call so that opening a file or reading settings is not counted.
template <class Line> void TimeLine(benchmark::State& state, Line line) {
    line();
    for (auto _ : state)
        line();
    CountHeapPerLine(state, line);
}

// ---- The line under test --------------------------------------------------------------------

TempDir workspace;
std::wstring iniPath;

std::wstring LocateIni() {
    return iniPath;
}

// A TraceLog of our own that reads `keys` as its settings.
std::unique_ptr<TraceLog> LogWith(const std::string& keys) {
    WriteFile(workspace / "DbgLog.ini", "[LOG]\n" + keys);
    iniPath = (workspace / "DbgLog.ini").wstring();
    return std::make_unique<TraceLog>(LocateIni);
}

std::string LogFileKey(const std::string& name) {
    return "LogFile=" + (workspace / name).string() + "\n";
}

// One of the program's own lines: about 80 characters of message after the record prefix.
constexpr TraceRecord kRecord{L"src\\preserve\\data_folder.cpp", 53, L" (BackupDataAtInstallBegin)",
                              L"", TRC};
constexpr const wchar_t* kFormat = L"szFrom = %s, szTo = %s";
constexpr const wchar_t* kFrom = L"C:\\Program Files\\NORVAKE\\DAXO\\X7Y8-0042";
constexpr const wchar_t* kTo = L"C:\\ProgramData\\X7Y8-0042";

// The same line for spdlog: narrow text, and the pattern that lays it out as ours is.
const spdlog::source_loc kSpdlogSite{"src/preserve/data_folder.cpp", 53,
                                     "BackupDataAtInstallBegin"};
constexpr const char* kSpdlogPattern = "%H:%M:%S.%e: %s(%#):  [TRC] (%!): %v";
constexpr const char* kNarrowFrom = "C:\\Program Files\\NORVAKE\\DAXO\\X7Y8-0042";
constexpr const char* kNarrowTo = "C:\\ProgramData\\X7Y8-0042";

// What WriteTrace does, for a log other than the process's.
template <class... Args>
void Trace(TraceLog& log, const TraceRecord& record, const wchar_t* format, const Args&... args) {
    if (!log.Admits(record.nLevel))
        return;
    const TraceArg packed[sizeof...(Args) + 1] = {TraceArg(args)...};
    log.Write(record, format, std::span<const TraceArg>(packed, sizeof...(Args)));
}

std::unique_ptr<spdlog::logger> SpdlogFileLogger(const std::string& name) {
    auto sink =
        std::make_shared<spdlog::sinks::basic_file_sink_st>((workspace / name).string(), true);
    auto logger = std::make_unique<spdlog::logger>("bench", std::move(sink));
    logger->set_pattern(kSpdlogPattern);
    logger->set_level(spdlog::level::trace);
    return logger;
}

// ---- Benchmarks -----------------------------------------------------------------------------

// The common case: Level 0 drops a TRC record, through the process-wide log the program uses.
// The clobber makes each call read the settings afresh, as it must after any other work.
void WriteTraceDropped(benchmark::State& state) {
    TimeLine(state, [] {
        benchmark::ClobberMemory();
        WriteTrace(kRecord, kFormat, kFrom, kTo);
    });
}
BENCHMARK(WriteTraceDropped);

// The same through a log of our own, whose settings the loop must read afresh each time.
void WriteTraceDroppedOwnLog(benchmark::State& state) {
    auto log = LogWith("Level=0\nDestination=2\n" + LogFileKey("dropped.log"));
    TimeLine(state, [&] {
        benchmark::DoNotOptimize(log.get());
        Trace(*log, kRecord, kFormat, kFrom, kTo);
    });
}
BENCHMARK(WriteTraceDroppedOwnLog);

// A full line with a time stamp (TimeDateFormat 1) to the destination `keys` name.
void WriteLines(benchmark::State& state, const std::string& keys) {
    auto log = LogWith("Level=3\nTimeDateFormat=1\n" + keys);
    TimeLine(state, [&] { Trace(*log, kRecord, kFormat, kFrom, kTo); });
}

void LineDestination2(benchmark::State& state) {
    WriteLines(state, "Destination=2\n" + LogFileKey("destination2.log"));
}
BENCHMARK(LineDestination2)->MinTime(0.25);

void LineSpdlogBasicFileSink(benchmark::State& state) {
    auto logger = SpdlogFileLogger("spdlog.log");
    TimeLine(state, [&] {
        logger->log(kSpdlogSite, spdlog::level::trace, "szFrom = {}, szTo = {}", kNarrowFrom,
                    kNarrowTo);
    });
}
BENCHMARK(LineSpdlogBasicFileSink)->MinTime(0.25);

void LineDestination3(benchmark::State& state) {
    std::filesystem::remove(workspace / "destination3.log");
    WriteLines(state, "Destination=3\n" + LogFileKey("destination3.log"));
}
BENCHMARK(LineDestination3)->MinTime(0.25);

// Standard error goes to a file while this runs, so that the report stays readable.
class StandardErrorToFile {
  public:
    explicit StandardErrorToFile(const std::filesystem::path& file) : saved_(dup(STDERR_FILENO)) {
        std::FILE* stream = std::fopen(file.c_str(), "w");
        if (stream) {
            dup2(fileno(stream), STDERR_FILENO);
            std::fclose(stream);
        }
    }
    ~StandardErrorToFile() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    StandardErrorToFile(const StandardErrorToFile&) = delete;
    StandardErrorToFile& operator=(const StandardErrorToFile&) = delete;

  private:
    int saved_;
};

void LineDestination4(benchmark::State& state) {
    StandardErrorToFile redirect(workspace / "destination4.log");
    WriteLines(state, "Destination=4\n");
}
BENCHMARK(LineDestination4)->MinTime(0.25);

// Both logs must lay the line out alike for the comparison to hold; the time stamps differ.
bool SameLayout() {
    {
        auto log =
            LogWith("Level=3\nTimeDateFormat=1\nDestination=2\n" + LogFileKey("layout-ours.log"));
        Trace(*log, kRecord, kFormat, kFrom, kTo);
        SpdlogFileLogger("layout-spdlog.log")
            ->log(kSpdlogSite, spdlog::level::trace, "szFrom = {}, szTo = {}", kNarrowFrom,
                  kNarrowTo);
    }
    std::string ours = ReadFile(workspace / "layout-ours.log");
    std::string theirs = ReadFile(workspace / "layout-spdlog.log");
    constexpr std::size_t kStamp = 14; // "HH:MM:SS.mmm: "
    if (ours.size() > kStamp &&
        ours.substr(kStamp) == theirs.substr(std::min(kStamp, theirs.size())))
        return true;
    std::cerr << "layouts differ:\n  ours:   " << ours << "  spdlog: " << theirs;
    return false;
}

// The process-wide log reads DbgLog.ini beside this executable.
void SettleProcessSettings() {
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    WriteFile(exe.parent_path() / "DbgLog.ini",
              "[LOG]\nLevel=0\nDestination=2\n" + LogFileKey("process.log"));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv) || !SameLayout())
        return 1;
    SettleProcessSettings();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
