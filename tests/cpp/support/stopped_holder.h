// A child process that took the write lock of a database and stopped itself
// (as Ctrl-Z or a debugger stops a writer); it lets go, by ending, when
// go() continues it, at the latest when the holder goes.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "corelib/store/store.h"

namespace qv::testing {

class StoppedHolder {
public:
    explicit StoppedHolder(const std::filesystem::path& db) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // Never left stopped behind a test that ended.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            auto conn = store::open_plain_connection(db);
            if (!conn.ok() || !conn->exec("BEGIN IMMEDIATE").ok()) ::_exit(2);
            ::raise(SIGSTOP);
            ::_exit(0);
        }
        EXPECT_GT(pid_, 0);
        int status = -1;
        EXPECT_EQ(::waitpid(pid_, &status, WUNTRACED), pid_);
        EXPECT_TRUE(WIFSTOPPED(status)) << status;
    }
    ~StoppedHolder() { go(); }
    StoppedHolder(const StoppedHolder&) = delete;
    StoppedHolder& operator=(const StoppedHolder&) = delete;

    void go() {
        if (pid_ <= 0) return;
        EXPECT_EQ(::kill(pid_, SIGCONT), 0);
        int status = -1;
        EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace qv::testing
