// The program as real processes: a second copy while one runs, and a start
// without any display. Each test copies the executable into a fresh folder,
// which becomes its program folder (settings and log live beside it).
//
// The second copy runs without a display, so its already-open box is skipped
// silently and the process can end on its own; the box itself (text, title,
// icon) is proven in-process through the dialog seam (main_window_test).
#include "config/version.h"
#include "tests/support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using fendrel::testing::read_all;
using fendrel::testing::TempDir;

namespace {

QString q(const fs::path& p) {
  return QString::fromStdString(p.string());
}

// A copy of the program in `dir`, with its assets.
fs::path install(const fs::path& dir) {
  const fs::path exe = dir / "fendrel";
  fs::copy_file(FENDREL_EXE, exe);
  // A development build reads its assets beside the program; a packaged one has them inside.
  const fs::path assets = fs::path(FENDREL_EXE).parent_path() / "assets";
  if (fs::exists(assets)) fs::copy(assets, dir / "assets", fs::copy_options::recursive);
  return exe;
}

QProcessEnvironment environment(const fs::path& cache, bool display) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  env.insert("XDG_CACHE_HOME", q(cache));
  if (display) env.insert("QT_QPA_PLATFORM", "offscreen");
  return env;
}

std::string log_of(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "fendrel.log", ec) ? read_all(dir / "fendrel.log") : std::string();
}

}  // namespace

class StartUpTest : public QObject {
  Q_OBJECT
 private slots:
  void a_second_copy_says_so_and_leaves_the_first_alone() {
    TempDir dir;
    const fs::path exe = install(dir.path());
    QProcess first;
    first.setProcessEnvironment(environment(dir / "cache", true));
    first.start(q(exe), {});
    QVERIFY(first.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(
        log_of(dir.path())
                .find("Korvant Fendrel v" + std::string(fendrel::version::VERSION) +
                      " starting.") != std::string::npos,
        30000);
    const std::string settings = read_all(dir / "config.json");

    QProcess second;
    second.setProcessEnvironment(environment(dir / "cache", false));
    second.start(q(exe), {});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    const std::string log = log_of(dir.path());
    QVERIFY(log.find("INFO    collector_app: Another copy of Korvant Fendrel is already running. "
                     "Exiting.") != std::string::npos);
    QCOMPARE(first.state(), QProcess::Running);
    QCOMPARE(read_all(dir / "config.json"), settings);
    QVERIFY(log.find("CRITICAL") == std::string::npos);

    first.kill();  // ours; it has no window to close from here
    first.waitForFinished(10000);
  }

  void without_any_display_the_start_fails_with_a_record() {
    TempDir dir;
    const fs::path exe = install(dir.path());
    QProcess copy;
    copy.setProcessEnvironment(environment(dir / "cache", false));
    copy.start(q(exe), {});
    QVERIFY(copy.waitForFinished(30000));
    QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
    QVERIFY(copy.exitCode() != 0);
    const std::string log = log_of(dir.path());
    QVERIFY(log.find("CRITICAL collector_app: The program stopped unexpectedly.") !=
            std::string::npos);
  }

  // With /proc hidden (a private mount namespace with an empty tmpfs over it)
  // the program cannot learn its own path, so it cannot know where its
  // settings belong: it stops with the record, written to the working
  // folder, which is the only place left.
  void without_its_own_path_the_start_fails_with_a_record() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' own runtime reads /proc at start and loses its footing without it.
    QSKIP("needs /proc under a sanitizer");
#endif
    QStringList ns = {"--mount", "--propagation", "private"};
    if (::geteuid() != 0) ns = QStringList{"--user", "--map-root-user"} + ns;
    if (QProcess::execute("unshare", ns + QStringList{"true"}) != 0)
      QSKIP("no private mount namespace here");
    TempDir dir;
    const fs::path exe = install(dir.path());
    fs::create_directory(dir / "work");
    QProcess copy;
    copy.setProcessEnvironment(environment(dir / "cache", true));
    copy.setWorkingDirectory(q(dir / "work"));
    copy.start("unshare",
               ns + QStringList{"sh", "-c", "mount -t tmpfs none /proc && exec \"$0\"", q(exe)});
    QVERIFY(copy.waitForFinished(30000));
    QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
    QVERIFY(copy.exitCode() != 0);
    const std::string log = log_of(dir / "work");
    QVERIFY2(
        log.find("CRITICAL collector_app: The program stopped unexpectedly.") != std::string::npos,
        log.c_str());
    QVERIFY(!fs::exists(dir / "work" / "config.json"));  // it went no further
  }
};

QTEST_GUILESS_MAIN(StartUpTest)
#include "start_up_test.moc"
