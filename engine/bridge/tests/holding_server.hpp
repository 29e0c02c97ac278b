#pragma once
// An HTTP/1.1 server on 127.0.0.1 whose answers are decided per request by a function and can be
// held until the test lets them go, for calls that must still be running at a given point.
// (The shared test server only stalls for a fixed time or until it stops.)

#include <asio/buffers_iterator.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillmar::engine::bridge::testing {

struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool hold = false;  // kept waiting until release_held()
    bool drop = false;  // the connection is closed without an answer (after a hold, if any)
};

// One answer per request, decided by `route` from the request head. Runs on its own thread.
class HoldingServer {
  public:
    using Route = std::function<Answer(const std::string& head)>;

    explicit HoldingServer(Route route) : route_(std::move(route)) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~HoldingServer() {
        io_.stop();
        thread_.join();
    }
    HoldingServer(const HoldingServer&) = delete;
    HoldingServer& operator=(const HoldingServer&) = delete;

    std::string base_url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

    // Requests answered so far or waiting.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits until `count` answers are held (at most 10 s).
    bool wait_held(std::size_t count) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return held_.size() >= count; });
    }
    // Lets every held answer go out (or the connection close, for a dropped one).
    void release_held() {
        asio::post(io_, [this] {
            std::lock_guard lock(mutex_);
            for (auto* timer : held_) {
                timer->cancel();
            }
            held_.clear();
        });
    }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        try {
            asio::streambuf buffer;
            co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
            std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
            Answer answer = route_(head);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(head);
            }
            if (answer.hold) {
                asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
                {
                    std::lock_guard lock(mutex_);
                    held_.insert(&gate);
                    arrived_.notify_all();
                }
                std::error_code ignored;
                co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            }
            if (answer.drop) {
                co_return;
            }
            std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason +
                              "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                              "\r\nConnection: close\r\n";
            for (const auto& [name, value] : answer.headers) {
                out += name + ": " + value + "\r\n";
            }
            out += "\r\n" + answer.body;
            co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
        } catch (const std::exception&) {
            // The client went away: nothing to answer.
        }
    }

    Route route_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> requests_;
    std::set<asio::steady_timer*> held_;
    std::thread thread_;
};

// The path of a request head's request line.
inline std::string request_path(const std::string& head) {
    const auto first = head.find(' ');
    const auto second = head.find(' ', first + 1);
    return head.substr(first + 1, second - first - 1);
}

}  // namespace quillmar::engine::bridge::testing
