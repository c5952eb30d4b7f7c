#include "tests/cpp/support/fake_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "corelib/util/http_client.h"

extern char** environ;

namespace qv::testing {

std::string source_dir() {
#ifdef QV_SOURCE_DIR
    return QV_SOURCE_DIR;
#else
    // This file lives at tests/cpp/support/ under the root.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().string();
#endif
}

FakeServer::FakeServer(int dim, const std::string& chat_content) {
    start("fake_endpoints.py", {"--dim", std::to_string(dim), "--chat-content", chat_content});
}

FakeServer::FakeServer(const std::string& script_file, const std::vector<std::string>& args) {
    start(script_file, args);
}

void FakeServer::start(const std::string& script_file, const std::vector<std::string>& extra) {
    env_.set("NO_PROXY", "127.0.0.1,localhost");
    env_.set("no_proxy", "127.0.0.1,localhost");

    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

    const std::string script = source_dir() + "/tests/support/" + script_file;
    std::vector<std::string> args = {"python3", script};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start python3 for the fake endpoints");
    }

    // First stdout line: the base URL.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{stdout_fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("fake endpoints did not start");
        char buf[256];
        const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
        if (n <= 0) throw std::runtime_error("fake endpoints exited early");
        line.append(buf, static_cast<size_t>(n));
    }
    base_url_ = line.substr(0, line.find('\n'));
}

FakeServer::~FakeServer() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the fake ends when its stdin closes
    if (pid_ > 0) {
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

nlohmann::json FakeServer::control(const std::string& route, const std::string& body) {
    http::Request req;
    req.url = base_url_ + route;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    http::ClientOptions opts;
    opts.timeout = std::chrono::seconds(10);
    auto resp = http::post(req, opts);
    if (!resp) throw std::runtime_error("fake control " + route + ": " + resp.error().to_string());
    if (!resp->success())
        throw std::runtime_error("fake control " + route + ": status " + std::to_string(resp->status));
    return nlohmann::json::parse(resp->body);
}

void FakeServer::script(const nlohmann::json& entries) { control("/_script", entries.dump()); }
nlohmann::json FakeServer::requests() { return control("/_requests", ""); }
nlohmann::json FakeServer::stats() { return control("/_stats", ""); }
void FakeServer::reset() { control("/_reset", ""); }

}  // namespace qv::testing
