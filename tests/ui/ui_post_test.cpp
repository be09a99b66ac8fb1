// Posting from workers to the UI thread: order, the UI thread, and the three
// ways a post is dropped (target gone, gate closed, queued when it closed).
#include "ui/ui_post.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace fendrel;

class UiPostTest : public QObject {
  Q_OBJECT
 private slots:
  void posts_from_many_threads_run_in_order_on_the_ui_thread() {
    ui::PostGate gate;
    QObject target;
    const QPointer<QObject> ptr = &target;
    constexpr int THREADS = 4, EACH = 2000;
    std::map<int, std::vector<int>> seen;  // UI thread only
    std::atomic<int> off_thread{0}, refused{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
      workers.emplace_back([&, t, ptr] {
        for (int i = 0; i < EACH; ++i)
          if (!ui::post(ptr, [&, t, i] {
                if (!ui::on_ui_thread()) ++off_thread;
                seen[t].push_back(i);
              }))
            ++refused;
      });
    }
    for (auto& w : workers) w.join();
    QCOMPARE(refused.load(), 0);
    QTRY_COMPARE(int(seen.size()), THREADS);
    for (auto& [t, list] : seen) {
      QTRY_COMPARE(int(seen[t].size()), EACH);
      for (int i = 0; i < EACH; ++i) QCOMPARE(list[i], i);
    }
    QCOMPARE(off_thread.load(), 0);
  }

  void a_post_to_a_destroyed_target_is_dropped() {
    ui::PostGate gate;
    auto target = std::make_unique<QObject>();
    const QPointer<QObject> ptr = target.get();
    bool ran = false;
    bool queued = false;
    std::thread([&, ptr] { queued = ui::post(ptr, [&ran] { ran = true; }); }).join();
    QVERIFY(queued);
    target.reset();  // gone before the loop runs the task
    QCoreApplication::processEvents();
    QVERIFY(!ran);
  }

  void nothing_runs_after_the_gate_closed() {
    QObject target;
    const QPointer<QObject> ptr = &target;
    int ran = 0;
    {
      ui::PostGate gate;
      QVERIFY(ui::posts_open());
      QVERIFY(ui::post(ptr, [&ran] { ++ran; }));  // queued while open...
      gate.close();                               // ...and dropped when the loop ends
      QVERIFY(!ui::posts_open());
      bool accepted = true;
      std::thread([&] { accepted = ui::post(ptr, [&ran] { ++ran; }); }).join();
      QVERIFY(!accepted);
    }
    QCoreApplication::processEvents();
    QCOMPARE(ran, 0);

    ui::PostGate reopened;  // a new loop takes posts again
    QVERIFY(ui::post(ptr, [&ran] { ++ran; }));
    QTRY_COMPARE(ran, 1);
  }

  void a_throwing_task_does_not_stop_later_tasks() {
    ui::PostGate gate;
    QObject target;
    int ran = 0;
    ui::post(&target, [] { throw std::runtime_error("boom"); });
    ui::post(&target, [&ran] { ++ran; });
    QTRY_COMPARE(ran, 1);
  }
};

QTEST_MAIN(UiPostTest)
#include "ui_post_test.moc"
