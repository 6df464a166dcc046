// The CPUs a run counts on: the ones the process may run on, not the machine's.
#include <QTest>

#ifdef __linux__
#include <sched.h>
#endif

#include "runs/cpu_count.h"

class TestCpuCount : public QObject {
    Q_OBJECT

private slots:
    void affinity_mask_data() {
        QTest::addColumn<int>("cpus");
        QTest::newRow("one CPU") << 1;
        QTest::newRow("two CPUs") << 2;
    }

    // Confined as taskset would confine it, the process counts only the CPUs it was given (a CPU quota can
    // only lower that).
    void affinity_mask() {
#ifdef __linux__
        QFETCH(int, cpus);
        cpu_set_t all;
        CPU_ZERO(&all);
        QCOMPARE(sched_getaffinity(0, sizeof all, &all), 0);
        if (CPU_COUNT(&all) < cpus) QSKIP("the test may not run on that many CPUs");
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
            if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &some), ++taken;
        QCOMPARE(sched_setaffinity(0, sizeof some, &some), 0);
        const std::size_t counted = vorelin::usable_cpus();
        QCOMPARE(sched_setaffinity(0, sizeof all, &all), 0);
        QVERIFY2(counted >= 1 && counted <= static_cast<std::size_t>(cpus),
                 qPrintable(QStringLiteral("%1 CPUs counted on a mask of %2").arg(counted).arg(cpus)));
        if (CPU_COUNT(&all) > cpus) {
            QVERIFY2(vorelin::usable_cpus() >= counted,
                     "the whole mask counted fewer CPUs than a part of it");
        }
#else
        QSKIP("affinity masks are set this way on Linux only");
#endif
    }
};

QTEST_APPLESS_MAIN(TestCpuCount)
#include "test_cpu_count.moc"
