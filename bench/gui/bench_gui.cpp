// Mode "gui": how long the window's event loop stalls while a real run of many tiny files posts its progress.
// The run goes through VorelinApp offscreen, with the dialogs answering yes; a 1 ms timer on the GUI thread
// measures the gaps between its ticks. The reference is the same timer on the idle loop, in the same run.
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
#include <vector>

#include "../bench.h"
#include "app/dialogs.h"
#include "app/vorelin_app.h"
#include "app/window_widgets.h"

namespace {

struct Gaps {
    double longest_ms = 0;
    double p99_ms = 0;
    double wall_s = 0;
    std::size_t ticks = 0;
};

// Runs the event loop until `done` holds (checked on every tick) or `limit_ms` passes; measures tick gaps.
Gaps measure_loop(const std::function<bool()>& done, int limit_ms) {
    std::vector<double> gaps;
    QElapsedTimer clock;
    QElapsedTimer wall;
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        gaps.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        clock.restart();
        if ((done && done()) || wall.elapsed() >= limit_ms) loop.quit();
    });
    wall.start();
    clock.start();
    tick.start();
    loop.exec();
    Gaps g;
    g.wall_s = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    g.ticks = gaps.size();
    if (!gaps.empty()) {
        std::sort(gaps.begin(), gaps.end());
        g.longest_ms = gaps.back();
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
        std::printf("%-10s %10s %12s %12s %10s %12s\n", "loop", "wall s", "longest ms", "p99 ms", "ticks",
                    "longest/idle");
        std::printf("%-10s %10.2f %12.2f %12.2f %10zu %12s\n", "idle", idle.wall_s, idle.longest_ms,
                    idle.p99_ms, idle.ticks, "1.00");
        for (bool encrypt : {true, false}) {
            shown.clear();
            encrypt ? vorelin_app._encrypt_folder() : vorelin_app._decrypt_folder();
            const Gaps run = measure_loop(
                [&] { return !vorelin_app.running && vorelin_app.status_label->text() == ready; },
                30 * 60 * 1000);
            std::printf("%-10s %10.2f %12.2f %12.2f %10zu %12.1f\n", encrypt ? "encrypt" : "decrypt",
                        run.wall_s, run.longest_ms, run.p99_ms, run.ticks,
                        run.longest_ms / std::max(idle.longest_ms, 1e-3));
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
