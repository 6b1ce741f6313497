// How fast the client shows its first screen: plumtrove --demo in a 200x60
// pseudo-terminal, from fork to the end of the first frame (the first read
// after the alternate screen that ends with the frame's closing SGR 0) and
// to the frame that shows alice's first line. Anchors in the same run:
// plumtrove --version (process start alone); bench_tui's full frame is the
// drawing cost alone. Each figure is the median of 20 runs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;
constexpr std::string_view kAltScreen = "\x1b[?1049h";
constexpr std::string_view kFrameEnd = "\x1b[0m";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        dir = std::filesystem::temp_directory_path() / ("pt-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "tmp");
        std::ofstream(dir / "file") << "x";
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

[[noreturn]] void exec_client(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    static std::string exe = PT_CLIENT_EXE;
    argv.push_back(exe.data());
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
}

// One demo start: times to the first frame and to alice's line, in ms.
bool demo_run(const Scratch& s, double& first_frame, double& alice) {
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 60;
    int master = -1;
    const auto t0 = Clock::now();
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::setenv("HOME", s.dir.c_str(), 1);
        ::setenv("TMPDIR", (s.dir / "tmp").c_str(), 1);
        ::setenv("TERM", "xterm-256color", 1);
        exec_client({"--demo", "--data-dir", (s.dir / "file" / "data").string()});
    }
    std::string out;
    first_frame = alice = -1;
    const auto end = t0 + std::chrono::seconds(10);
    char buf[65536];
    while (Clock::now() < end && alice < 0) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        const auto alt = out.find(kAltScreen);
        if (alt == std::string::npos)
            continue;
        const bool frame_end =
            out.size() >= alt + kAltScreen.size() + kFrameEnd.size() && out.ends_with(kFrameEnd);
        if (first_frame < 0 && frame_end)
            first_frame = ms_since(t0);
        // Frames after the first write only the cells that changed, so the
        // line is looked for by a word that is written in one piece.
        if (frame_end && out.find("everyone!", alt) != std::string::npos)
            alice = ms_since(t0);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return first_frame >= 0 && alice >= 0;
}

void BM_DemoFirstFrame(benchmark::State& state) {
    Scratch s;
    std::vector<double> firsts, alices;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            double f = 0, a = 0;
            if (!demo_run(s, f, a)) {
                state.SkipWithError("the demo did not draw within 10 s");
                return;
            }
            firsts.push_back(f);
            alices.push_back(a);
        }
    }
    state.counters["first_frame_ms"] = median(firsts);
    state.counters["alice_line_ms"] = median(alices);
}
BENCHMARK(BM_DemoFirstFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_VersionProcess(benchmark::State& state) {
    std::vector<double> runs;
    for (auto _ : state) {
        for (int i = 0; i < kRuns; ++i) {
            const auto t0 = Clock::now();
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                exec_client({"--version"});
            }
            ::waitpid(pid, nullptr, 0);
            runs.push_back(ms_since(t0));
        }
    }
    state.counters["version_ms"] = median(runs);
}
BENCHMARK(BM_VersionProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
