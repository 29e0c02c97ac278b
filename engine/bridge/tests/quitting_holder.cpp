// A desktop program that is quitting, for the instance tests:
//
//     bridge_quitting_holder <data dir> <downloads dir>
//
// It claims the instance and the data folder, opens the manager, runs the engine's shutdown and
// then serves the per-user socket with the engine's own answers, saying "held" once it serves
// and "asked" for each request. It ends when its standard input closes, as a quit ends after
// its last thread let go.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "engine/bridge/functions/browser_requests.hpp"
#include "engine/bridge/functions/system_instance.hpp"
#include "engine/bridge/functions/system_manager.hpp"
#include "engine/ipc_server/pipe_server.hpp"
#include "engine/manager/manager.hpp"
#include "engine/manager/manager_slot.hpp"
#include "engine/manager/shutdown.hpp"
#include "ipc/names.hpp"

using namespace quillmar;

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    auto claimed = engine::bridge::claim_single_instance(argv[1]);
    if (!claimed || !*claimed || !engine::bridge::init_manager(argv[1], argv[2])) {
        return 3;
    }
    const std::shared_ptr<engine::Manager> manager = engine::current_manager();
    asio::co_spawn(manager->runtime.executor(), engine::shutdown(manager), asio::use_future).get();

    const auto path = ipc::ipc_pipe_path();
    if (!path) {
        return 4;
    }
    auto acceptor = engine::ipc_server::create_first_instance(manager->runtime.executor(), *path);
    if (!acceptor) {
        return 4;
    }
    auto handler = std::make_shared<const engine::ipc_server::RequestHandler>(
        [](ipc::Request request) -> asio::awaitable<ipc::Response> {
            ipc::Response response = co_await engine::bridge::handle_ipc_request(request);
            std::cout << "asked\n" << std::flush;
            co_return response;
        });
    engine::ipc_server::start_pipe_server(manager->runtime, std::move(*acceptor), handler);
    std::cout << "held\n" << std::flush;
    for (std::string line; std::getline(std::cin, line);) {
    }
    std::_Exit(0);  // the locks go with the process, as at the end of a quit
}
