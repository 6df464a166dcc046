// Mode "gui": how long the window's event loop stalls while a real run of many tiny files posts its progress.
// The run goes through VorelinApp offscreen, with the dialogs answering yes; a 1 ms timer on the GUI thread
// measures the gaps between its ticks. The reference is the same timer on the idle loop, in the same run.
// Beside each loop: what the GUI thread did in its longest gap (on a processor, waiting for one, the run's
// callbacks it ran) and its time waiting for a processor over the whole loop, from the scheduler's counts.
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../bench.h"
#include "app/dialogs.h"
#include "app/post_gate.h"
#include "app/vorelin_app.h"
#include "app/window_widgets.h"

namespace {

struct Gaps {
    double longest_ms = 0;
    double p99_ms = 0;
    double wall_s = 0;
    std::size_t ticks = 0;
    // Within the longest gap: the GUI thread's time on a processor, its time ready to run but waiting for
    // one (the rest it slept), and the run's callbacks it ran.
    double longest_cpu_ms = 0;
    double longest_wait_ms = 0;
    std::size_t longest_posts = 0;
    double wait_ms_per_s = 0;  // its time waiting for a processor over the whole loop, per second
};

// This thread's time on a processor and waiting in a run queue, in ms, as the scheduler counts them.
std::pair<double, double> thread_sched_ms() {
    double on_cpu = 0, waiting = 0;
    std::ifstream("/proc/thread-self/schedstat") >> on_cpu >> waiting;
    return {on_cpu / 1e6, waiting / 1e6};
}

// Runs the event loop until `done` holds (checked on every tick) or `limit_ms` passes; measures tick gaps.
Gaps measure_loop(const std::function<bool()>& done, int limit_ms) {
    std::vector<double> gaps;
    Gaps g;
    std::size_t posts = 0, posts_before = 0;
    PostGate::after_each_post() = [&posts] { ++posts; };
    QElapsedTimer clock;
    QElapsedTimer wall;
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    std::pair<double, double> sched_before = thread_sched_ms();
    const double wait_at_start = sched_before.second;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const double gap = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        clock.restart();
        const std::pair<double, double> sched = thread_sched_ms();
        if (gaps.empty() || gap > g.longest_ms) {
            g.longest_ms = gap;
            g.longest_cpu_ms = sched.first - sched_before.first;
            g.longest_wait_ms = sched.second - sched_before.second;
            g.longest_posts = posts - posts_before;
        }
        gaps.push_back(gap);
        sched_before = sched;
        posts_before = posts;
        if ((done && done()) || wall.elapsed() >= limit_ms) loop.quit();
    });
    wall.start();
    clock.start();
    tick.start();
    loop.exec();
    PostGate::after_each_post() = nullptr;
    g.wall_s = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    g.wait_ms_per_s = (thread_sched_ms().second - wait_at_start) / g.wall_s;
    g.ticks = gaps.size();
    if (!gaps.empty()) {
        std::sort(gaps.begin(), gaps.end());
        g.p99_ms = gaps[gaps.size() * 99 / 100];
    }
    return g;
}

int run_gui_bench(const std::vector<std::string>& args) {
    const std::size_t files = args.empty() ? 100'000 : std::stoul(args[0]);
    const std::filesystem::path base =
        args.size() > 1 ? std::filesystem::path(args[1]) : std::filesystem::temp_directory_path();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "vorelin_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    std::string dir_template = (base / "vorelin-gui-bench-XXXXXX").string();
    if (!mkdtemp(dir_template.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path root_dir(dir_template);
    const std::size_t per_dir = 1000;
    for (std::size_t i = 0; i < files; ++i) {
        const auto sub = root_dir / ("d" + std::to_string(i / per_dir));
        if (i % per_dir == 0) std::filesystem::create_directory(sub);
        std::ofstream(sub / ("f" + std::to_string(i))) << "tiny file " << i;
    }

    QStringList shown;
    Dialogs& d = dialogs();
    auto record = [&shown](QWidget*, const QString&, const QString& text) { shown << text; };
    d.information = d.warning = d.error = record;
    d.ask_yes_no = [](QWidget*, const QString&, const QString&) { return true; };
    d.choose_folder = [&root_dir](QWidget*) { return QString::fromStdString(root_dir.string()); };

    int status = 0;
    {
        QMainWindow window;
        VorelinApp vorelin_app(&window);
        window.show();
        vorelin_app._toggle_lang();
        vorelin_app._choose_folder();
        vorelin_app.key_var.set(QStringLiteral("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4="));
        const QString ready = vorelin_app.status_label->text();

        const Gaps idle = measure_loop({}, 2000);
        std::printf(
            "gui: %zu files of a few bytes, offscreen; stall = longest gap between 1 ms timer ticks\n",
            files);
        std::printf("%-10s %10s %12s %12s %10s %12s %10s %10s %10s %10s\n", "loop", "wall s", "longest ms",
                    "p99 ms", "ticks", "longest/idle", "its CPU", "its wait", "its posts", "wait ms/s");
        std::printf("%-10s %10.2f %12.2f %12.2f %10zu %12s %10.2f %10.2f %10zu %10.1f\n", "idle", idle.wall_s,
                    idle.longest_ms, idle.p99_ms, idle.ticks, "1.00", idle.longest_cpu_ms,
                    idle.longest_wait_ms, idle.longest_posts, idle.wait_ms_per_s);
        for (bool encrypt : {true, false}) {
            shown.clear();
            encrypt ? vorelin_app._encrypt_folder() : vorelin_app._decrypt_folder();
            const Gaps run = measure_loop(
                [&] { return !vorelin_app.running && vorelin_app.status_label->text() == ready; },
                30 * 60 * 1000);
            std::printf("%-10s %10.2f %12.2f %12.2f %10zu %12.1f %10.2f %10.2f %10zu %10.1f\n",
                        encrypt ? "encrypt" : "decrypt", run.wall_s, run.longest_ms, run.p99_ms, run.ticks,
                        run.longest_ms / std::max(idle.longest_ms, 1e-3), run.longest_cpu_ms,
                        run.longest_wait_ms, run.longest_posts, run.wait_ms_per_s);
            const QString expected = QStringLiteral("Files processed: %1").arg(files);
            if (shown.size() != 1 || !shown.front().endsWith(expected)) {
                std::fprintf(stderr, "gui: the run did not end as expected: %s\n",
                             qPrintable(shown.join(QStringLiteral(" | "))));
                status = 1;
                break;
            }
        }
    }
    dialogs() = Dialogs::standard();
    std::filesystem::remove_all(root_dir);
    return status;
}

const vorelin::bench::BenchMode gui_mode("gui",
                                         "[FILES [DIR]] event-loop stalls of a real run through the window",
                                         run_gui_bench);

}  // namespace
