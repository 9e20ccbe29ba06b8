// ZelLoader as a user starts it, on the display of this run, showing its own
// pages while it searches. Reports, per situation, after a few seconds of
// settling:
//   cpu_<situation>   the program's CPU time over the measured seconds as a
//                     share of one core (all its threads: GUI, render, GL
//                     rasteriser, search), and its resident memory
// Situations: "none" (the search asks one loopback address where nothing
// answers) and "one" (a tessiv-emulator answers there, its row listed).
// Usage (needs a display): xvfb-run -a loader_cpu_bench [seconds measured, default 10]
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host/testkit/fake_instrument.hpp"

namespace {

std::string freeAddress()
{
    for (;;) {
        const std::uint32_t a = fake::random_loopback();
        const int fd = fake::bind_socket(SOCK_STREAM, a, wire::kControlPort);
        if (fd < 0)
            continue;
        ::close(fd);
        return wire::format_ipv4(a);
    }
}

// User plus system CPU ticks of a process, from /proc/PID/stat.
long long cpuTicks(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // Fields after the command name (in parentheses, which may hold spaces).
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return fields[11].toLongLong() + fields[12].toLongLong(); // utime, stime
}

double rssMiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024;
    return 0;
}

struct Figures {
    double core = 0;
    double rss = 0;
};

Figures measure(qint64 pid, int seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(4)); // start-up, first rows, fonts
    const long long t0 = cpuTicks(pid);
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long t1 = cpuTicks(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    return {static_cast<double>(t1 - t0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall, rssMiB(pid)};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "loader_cpu_bench: no display; run under xvfb-run -a\n");
        return 1;
    }
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    QTemporaryDir dir;
    const std::string address = freeAddress();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TESSIV_SEARCH", QString::fromStdString(address));
    env.insert("XDG_RUNTIME_DIR", dir.path()); // no USB instrument of anyone else's
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.remove("QT_QPA_PLATFORM");
    env.remove("QT_QUICK_BACKEND");

    QProcess loader;
    loader.setProcessEnvironment(env);
    loader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    loader.setStandardOutputFile(QProcess::nullDevice());
    loader.start(ZELLOADER, QStringList{});
    if (!loader.waitForStarted()) {
        std::fprintf(stderr, "loader_cpu_bench: ZelLoader did not start\n");
        return 1;
    }
    const Figures none = measure(loader.processId(), seconds);
    std::printf("cpu_none   %5.1f %% of one core  rss %.0f MiB  (searching, nothing answers, %d s)\n", 100 * none.core,
                none.rss, seconds);
    std::fflush(stdout);

    QProcess instrument;
    instrument.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    instrument.setStandardOutputFile(QProcess::nullDevice());
    instrument.start(TESSIV_EMULATOR,
                     QStringList{"--state", dir.filePath("state"), "--address", QString::fromStdString(address),
                                 "--serial", "1a2b3c", "--boot-delay-ms", "0", "ssd_capacity=268435456"});
    instrument.waitForStarted();
    const Figures one = measure(loader.processId(), seconds);
    std::printf("cpu_one    %5.1f %% of one core  rss %.0f MiB  (searching, one instrument listed, %d s)\n",
                100 * one.core, one.rss, seconds);

    instrument.terminate(); // SIGTERM to its own pid
    if (!instrument.waitForFinished(15000))
        instrument.kill();
    loader.terminate();
    if (!loader.waitForFinished(15000)) {
        loader.kill();
        loader.waitForFinished();
    }
    return 0;
}
