/*
 * Tests the watch, broadcast, oneshot and mpsc channels. In most tests plain threads send while a
 * reader coroutine runs under Runtime::block_on and collects what arrives. Each test closes its
 * channel by moving the sender (or receiver) into an inner scope that ends at once, then checks
 * the collected values against what each channel promises. Watch readers may skip values but must
 * end on the latest one. Broadcast receivers report how many values they missed and resume from
 * the oldest value still kept. A oneshot yields one value or an error, and mpsc delivers every
 * value in per-sender order.
 */
#include "core/async/broadcast.hpp"
#include "core/async/clock.hpp"
#include "core/async/mpsc.hpp"
#include "core/async/oneshot.hpp"
#include "core/async/runtime.hpp"
#include "core/async/watch.hpp"

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <string>
#include <thread>
#include <vector>

using namespace quillmar::core;
using namespace std::chrono_literals;

namespace {
// Two workers and one blocking thread are enough for a send on one thread to wake a reader on
// another.
RuntimeOptions small() {
    return RuntimeOptions{.worker_threads = 2, .blocking_threads = 1};
}
}  // namespace

TEST(Watch, SlowReaderAlwaysSeesTheFinalValueOfManyWriters) {
    Runtime rt(small());
    constexpr int kFinal = -1;
    auto [tx, rx] = Watch<int>::channel(0);
    std::vector<int> seen;
    // The reader thread owns the receiver, so dropping `tx` on the test thread is what ends its
    // loop. block_on holds this thread until the coroutine returns.
    std::thread reader([&, rx = std::move(rx)]() mutable {
        seen = rt.block_on([](WatchReceiver<int>& rx) -> asio::awaitable<std::vector<int>> {
            std::vector<int> values;
            // changed() yields an empty result once the sender is gone and the last version has
            // been taken, which ends the loop.
            while (auto v = co_await rx.changed()) {
                values.push_back(*v);
                co_await sleep_for(200us);  // slow reader
            }
            co_return values;
        }(rx));
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&tx = tx, w] {
            for (int i = 1; i <= 2000; ++i) {
                tx.send(w * 10000 + i);
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    // This is sent only after every writer has joined, so -1 is the newest version and must be the
    // last value the reader sees.
    tx.send(kFinal);
    { auto gone = std::move(tx); }  // closing after the last send
    reader.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), kFinal);
    // Four writers of 2000 values plus the final one make 8001 sends. A shorter list means
    // versions were overwritten while the reader slept.
    EXPECT_LT(seen.size(), 8001u) << "a slow reader skips values rather than queueing them";
}

TEST(Watch, ModifyGetAndHasChanged) {
    auto [tx, rx] = Watch<std::string>::channel("a");
    // A fresh receiver counts the initial value "a" as already seen.
    EXPECT_FALSE(rx.has_changed());
    tx.send_modify([](std::string& s) { s += "b"; });
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), "ab");
    EXPECT_TRUE(rx.has_changed()) << "borrow leaves the version unseen";
    // Unlike borrow(), get() marks the current version as seen, so has_changed() turns false
    // afterwards.
    EXPECT_EQ(rx.get(), "ab");
    EXPECT_FALSE(rx.has_changed());
    // The callback returns false, so send_if_modified reports no change and publishes no new
    // version.
    EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
    EXPECT_FALSE(rx.has_changed());
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    // A new subscriber starts with the current version marked as seen.
    EXPECT_FALSE(rx2.has_changed());
}

TEST(Watch, ReaderDrainsTheLastValueAfterTheSenderIsGone) {
    Runtime rt(small());
    auto [tx, rx] = Watch<int>::channel(0);
    tx.send(5);
    { auto gone = std::move(tx); }
    // The sender is already dropped, yet the one unseen value 5 is still delivered once before
    // changed() comes back empty.
    auto r = rt.block_on([](WatchReceiver<int>& rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> v;
        while (auto x = co_await rx.changed()) {
            v.push_back(*x);
        }
        co_return v;
    }(rx));
    EXPECT_EQ(r, std::vector<int>{5});
    EXPECT_TRUE(rx.is_closed());
}

TEST(Broadcast, LagThenContinueFromTheOldestKeptThenClose) {
    Runtime rt(small());
    // Capacity 4 keeps only the last four values. `first` is never read and only has to exist.
    auto [tx, first] = Broadcast<int>::channel(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        tx.send(i);
    }
    auto late = tx.subscribe();
    tx.send(10);
    { auto gone = std::move(tx); }

    auto drain = [](BroadcastReceiver<int>& rx) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
            auto r = co_await rx.recv();
            if (r) {
                out.push_back(std::to_string(*r));
            } else if (r.error().kind == BroadcastRecvError::Kind::lagged) {
                out.push_back("lagged " + std::to_string(r.error().skipped));
            } else {
                out.push_back("closed");
                co_return out;
            }
        }
    };
    // `rx` was sent 0 through 10, eleven values, but only 7, 8, 9 and 10 are still kept. It
    // therefore first reports that 7 values (0 to 6) were skipped, then the kept ones, then the
    // close.
    EXPECT_EQ(rt.block_on(drain(rx)),
              (std::vector<std::string>{"lagged 7", "7", "8", "9", "10", "closed"}));
    EXPECT_EQ(rt.block_on(drain(late)), (std::vector<std::string>{"10", "closed"}))
        << "a receiver gets only what was sent after it subscribed";
}

TEST(Broadcast, ReceiverWakesOnSendFromAnotherThread) {
    Runtime rt(small());
    auto [tx, rx] = Broadcast<int>::channel(4);
    // The receiver returned by channel() already counts as one subscriber.
    EXPECT_EQ(tx.receiver_count(), 1u);
    std::thread sender([&tx = tx] {
        std::this_thread::sleep_for(10ms);
        // send returns how many receivers the value reached, here the single `rx`.
        EXPECT_EQ(tx.send(7), 1u);
    });
    // The sleep in the sender makes recv() park first, so this checks that a send from another
    // thread wakes it.
    auto r = rt.block_on(rx.recv());
    sender.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Oneshot, ValueDroppedSenderAndGoneReceiver) {
    Runtime rt(small());
    {
        auto [tx, rx] = make_oneshot<std::string>();
        std::thread t([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(5ms);
            // send succeeds because the receiver is still waiting.
            EXPECT_TRUE(tx.send("reply"));
        });
        auto r = rt.block_on(rx.receive());
        t.join();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, "reply");
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        // The sender is moved into the thread and dropped when the lambda ends, which resolves the
        // receive as sender_dropped.
        std::thread t([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(5ms);
            // dropped without sending
        });
        auto r = rt.block_on(rx.receive());
        t.join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), OneshotError::sender_dropped);
    }
    {
        auto [tx, rx] = make_oneshot<int>();
        { auto gone = std::move(rx); }
        // Dropping the receiver is visible to the sender, and send then returns false.
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
    {
        // A receive that times out leaves a later value in place.
        ClockOverride clock(1000.0);
        auto [tx, rx] = make_oneshot<int>();
        auto r = rt.block_on(with_timeout(1s, rx.receive()));
        EXPECT_FALSE(r.has_value());
        tx.send(3);
        // The same receiver can still be awaited after the timed-out receive and gets the value
        // sent later.
        EXPECT_EQ(rt.block_on(rx.receive()).value_or(0), 3);
    }
}

TEST(Mpsc, EveryValueOfManySendersArrivesInPerSenderOrderThenCloses) {
    Runtime rt(small());
    auto [tx, rx] = Mpsc<std::pair<int, int>>::channel();
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
        // Each thread takes its own copy of `tx`, so the channel closes only when all four copies
        // and the original are gone.
        senders.emplace_back([tx = tx, s]() mutable {
            for (int i = 0; i < 500; ++i) {
                EXPECT_TRUE(tx.send({s, i}));
            }
        });
    }
    { auto gone = std::move(tx); }
    auto next =
        rt.block_on([](MpscReceiver<std::pair<int, int>>& rx) -> asio::awaitable<std::vector<int>> {
            // next[s] holds how many values sender s has delivered so far, which is also the index
            // its next value must carry.
            std::vector<int> next(4, 0);
            while (auto v = co_await rx.recv()) {
                EXPECT_EQ(v->second, next[v->first]) << "sender " << v->first << " out of order";
                ++next[v->first];
            }
            co_return next;
        }(rx));
    for (auto& t : senders) {
        t.join();
    }
    EXPECT_EQ(next, (std::vector<int>{500, 500, 500, 500}));

    auto [tx2, rx2] = Mpsc<int>::channel();
    { auto gone = std::move(rx2); }
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_FALSE(tx2.send(1));
}

// A waiting reader that races something else: whichever side wins, no value may be lost.
TEST(Mpsc, ReadyRacedAgainstAnotherEventLosesNoValue) {
    using namespace asio::experimental::awaitable_operators;
    Runtime rt(small());
    auto [tx, rx] = Mpsc<int>::channel();
    // The 20us pause between sends matches the rival timer, so the channel often becomes ready
    // just as the timer fires.
    std::thread sender([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 2000; ++i) {
            tx.send(i);
            std::this_thread::sleep_for(20us);
        }
    });
    auto received = rt.block_on([](MpscReceiver<int>& rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        // Ends about when the next value arrives, so both sides often complete together.
        auto rival = []() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 20us);
            co_await timer.async_wait(asio::use_awaitable);
        };
        for (;;) {
            // With the awaitable `||` operator, the first side to finish wins and the other is
            // cancelled. The result is a variant whose index 0 means ready() won.
            auto event = co_await (rx.ready() || rival());
            bool any = false;
            // The channel is drained whichever side won, so a value that arrived while the timer
            // won is still picked up in this round.
            while (auto v = rx.try_recv()) {
                got.push_back(*v);
                any = true;
            }
            // If the timer won with nothing to read, the loop waits again. Only ready() finishing
            // with nothing to drain ends it.
            if (event.index() == 0 && !any) {
                co_return got;  // every sender is gone
            }
        }
    }(rx));
    sender.join();
    // Exactly 2000 values in send order shows that no race dropped or reordered one.
    ASSERT_EQ(received.size(), 2000u);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(received[i], i);
    }
}
